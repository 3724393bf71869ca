// The volumes whose next sync carries every used block: after the machine went
// down uncleanly, the changes made since the last map save are unknown. The
// debt is kept in table winserv ("KVW_CIB_FULLSYNC_<letter>"), so that it
// outlives a service restart or an orderly reboot until a sync of the volume
// ends well. A debt whose write failed is kept in memory and written again.
#pragma once

#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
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

// The volume's bit in ServiceGlobals::unwrittenFullSyncs (0 without a letter).
inline UINT32 FullSyncBit(WCHAR letter) {
    return letter >= u'A' && letter <= u'Z' ? 1u << (letter - u'A') : 0;
}

// Owes the volume a full sync and writes the debt to table winserv; the write's
// code. Until a write succeeds the debt is kept in memory as well, so that the
// next sync of this run pays it all the same, and WriteUnwrittenFullSyncs tries
// the write again.
inline DWORD OweFullSync(WCHAR letter) {
    UINT32& unwritten = Globals().unwrittenFullSyncs;
    unwritten |= FullSyncBit(letter);
    const DWORD written = SetWinservValue(FullSyncName(letter).c_str());
    if (written == 0) {
        unwritten &= ~FullSyncBit(letter);
    }
    return written;
}

inline bool FullSyncOwed(WCHAR letter) {
    return (Globals().unwrittenFullSyncs & FullSyncBit(letter)) != 0 ||
           WinservValuePresent(FullSyncName(letter).c_str());
}

inline void SettleFullSync(WCHAR letter) {
    Globals().unwrittenFullSyncs &= ~FullSyncBit(letter);
    DeleteWinservValue(FullSyncName(letter).c_str());
}

// Writes again every debt whose write failed; each that fails again is logged
// "<prefix>: FullSyncOwed_Write - <letter>: <error name>" and kept for the next try.
inline void WriteUnwrittenFullSyncs(const WCHAR* logPrefix) {
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
        if ((Globals().unwrittenFullSyncs & FullSyncBit(letter)) == 0) {
            continue;
        }
        const DWORD written = OweFullSync(letter);
        if (written != 0) {
            LogLine(u"%s: FullSyncOwed_Write - %c: %s", logPrefix, letter,
                    StateDbCodeName(written).c_str());
        }
    }
}

}  // namespace kvws
