// The volumes whose next sync carries every used block: after the machine went
// down uncleanly, the changes made since the last map save are unknown. The
// debt is kept in table winserv ("KVW_CIB_FULLSYNC_<letter>"), so that it
// outlives a service restart or an orderly reboot until a sync of the volume
// ends well.
#pragma once

#include "worker_calls.h"

#include <kv/win_types.h>

namespace kvws {

class FullSyncName {
public:
    explicit FullSyncName(WCHAR letter) {
        const char16_t prefix[] = u"KVW_CIB_FULLSYNC_";
        size_t at = 0;
        for (; prefix[at] != 0; ++at) {
            text_[at] = prefix[at];
        }
        text_[at] = letter;
        text_[at + 1] = 0;
    }
    const WCHAR* c_str() const { return text_; }

private:
    WCHAR text_[20];
};

inline void OweFullSync(WCHAR letter) {
    SetWinservValue(FullSyncName(letter).c_str());
}

inline bool FullSyncOwed(WCHAR letter) {
    return WinservValuePresent(FullSyncName(letter).c_str());
}

inline void SettleFullSync(WCHAR letter) {
    DeleteWinservValue(FullSyncName(letter).c_str());
}

}  // namespace kvws
