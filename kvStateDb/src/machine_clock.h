// The machine clock as the library reads it: the platform's system time (which
// runs at the machine's configured rate) and its sleep.
#pragma once

#include <kv/win_types.h>

namespace kv::statedb {

// The current system time as a file time (100-ns units since 1601, UTC).
ULONGLONG MachineClockFileTime();
// Whole seconds since 1601-01-01 UTC.
inline ULONGLONG MachineClockSeconds() {
    return MachineClockFileTime() / 10000000ull;
}
void SleepOnMachineClock(DWORD milliseconds);

}  // namespace kv::statedb
