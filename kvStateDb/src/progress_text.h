// The percent, elapsed-time and remaining-time texts of a running full backup,
// computed for a given clock reading so that they can be checked without a clock.
#pragma once

#include <kv/win_types.h>

namespace kv::statedb {

struct ProgressTexts {
    DWORD* percent;    // out, may be null
    WCHAR* elapsed;    // out, 512 characters, may be null
    WCHAR* remaining;  // out, 512 characters, may be null
};

// now and start are whole seconds since 1601. A clock that went back (now
// before start) counts as no time elapsed.
void FormatProgress(ULONGLONG now, ULONGLONG start, ULONGLONG total, ULONGLONG done,
                    bool showSeconds, const ProgressTexts& out);

}  // namespace kv::statedb
