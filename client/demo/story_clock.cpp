// The machine's clock as the story reads it: universal Unix seconds and the
// local zone's offset, for the half hours that the schedules name.
#include <win32/time.h>

#include "story_stage.h"

namespace kvclient::demo {
namespace {

constexpr UINT64 kFileTimeUnitsPerSecond = 10000000;

long long Seconds(const FILETIME& time) {
    return static_cast<long long>(
        ((static_cast<UINT64>(time.dwHighDateTime) << 32) | time.dwLowDateTime) /
        kFileTimeUnitsPerSecond);
}

}  // namespace

long long StoryStage::LocalOffsetSeconds() {
    FILETIME universal{};
    GetSystemTimeAsFileTime(&universal);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    FILETIME localTime{};
    SystemTimeToFileTime(&local, &localTime);
    const long long difference = Seconds(localTime) - Seconds(universal);
    // Whole minutes: the two reads lie a moment apart.
    return (difference + (difference >= 0 ? 30 : -30)) / 60 * 60;
}

UINT64 StoryStage::UnixNow() {
    return MachineNowSec() - kUnixEpochInFileTimeSeconds;
}

}  // namespace kvclient::demo
