#include "machine_clock.h"

#include <time.h>

namespace kv::statedb {

// Seconds between 1601-01-01 and 1970-01-01, in file-time units.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

ULONGLONG MachineClockFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochAsFileTime + static_cast<ULONGLONG>(now.tv_sec) * 10000000ull +
           static_cast<ULONGLONG>(now.tv_nsec) / 100;
}

void SleepOnMachineClock(DWORD milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

}  // namespace kv::statedb
