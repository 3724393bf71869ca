// The machine's clock as the story reads it: the time a person reads there,
// universal Unix seconds and the local zone's offset, the half hours that the
// schedules name and the clock start that machine.ini takes.
#include <time.h>
#include <win32/time.h>

#include <cstdio>
#include <ctime>

#include "client_story.h"

namespace kvclient::demo {
namespace {

constexpr UINT64 kFileTimeUnitsPerSecond = 10000000;
// Polls of 5 ms: a minute.
constexpr int kMinutePolls = 60 * 200;
constexpr UINT64 kHalfHourSeconds = 30 * 60;

long long Seconds(const FILETIME& time) {
    return static_cast<long long>(
        ((static_cast<UINT64>(time.dwHighDateTime) << 32) | time.dwLowDateTime) /
        kFileTimeUnitsPerSecond);
}

}  // namespace

std::string ClientStory::MachineClock() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[24];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(now.wHour),
                  static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond));
    return text;
}

void ClientStory::Tell(const std::string& text) {
    std::printf("[%s]   %s\n", MachineClock().c_str(), text.c_str());
    std::fflush(stdout);
}

bool ClientStory::WaitTellingEachMinute(const std::function<bool()>& done, const std::string& what,
                                        int minutes) {
    for (int minute = 0; minute < minutes; ++minute) {
        if (WaitFor(done, kMinutePolls)) {
            return true;
        }
        Tell("  still waiting for " + what + " (the machine's time is on the left)");
    }
    return false;
}

long long ClientStory::LocalOffsetSeconds() {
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

UINT64 ClientStory::UnixNow() {
    return MachineNowSec() - kUnixEpochInFileTimeSeconds;
}

UINT64 ClientStory::HalfHourAfter(UINT64 seconds) {
    return seconds / kHalfHourSeconds * kHalfHourSeconds + kHalfHourSeconds;
}

std::string ClientStory::IniTime(UINT64 unixSeconds) {
    const time_t at = static_cast<time_t>(unixSeconds);
    tm parts{};
    gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace kvclient::demo
