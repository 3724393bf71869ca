/*
 * Reads the platform's system time as one 64-bit file-time count and sleeps through the platform's
 * Sleep.
 */
#include "machine_clock.h"

#include <win32/windows.h>

namespace kv::statedb {

ULONGLONG MachineClockFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void SleepOnMachineClock(DWORD milliseconds) {
    Sleep(milliseconds);
}

}  // namespace kv::statedb
