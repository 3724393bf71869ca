#include "machine_clock.h"

#include <win32/windows.h>

namespace kvta {

int64_t MachineNow() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100-ns ticks since 1601 to seconds since 1970.
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace kvta
