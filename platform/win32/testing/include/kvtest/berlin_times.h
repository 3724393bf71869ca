// Local times in Europe/Berlin around both daylight-saving changes of 2026,
// for the tests that check each way a program of the machine reads its local
// time (the layer, the C library, the wx programs' date class) against them.
#pragma once

#include <stdio.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace kv::testing {

// A UTC instant and its local time there. To summer time on 29 March at 01:00
// UTC, back on 25 October at 01:00 UTC.
struct BerlinCase {
    const char* utc;
    const char* local;
    bool repeated;  // a local time that occurs twice (the hour after the change back)
};

inline constexpr BerlinCase kBerlinTimes[] = {
    {"2026-01-15 12:00:00", "2026-01-15 13:00:00", false},
    {"2026-03-29 00:59:59", "2026-03-29 01:59:59", false},
    {"2026-03-29 01:00:00", "2026-03-29 03:00:00", false},
    {"2026-07-01 22:30:00", "2026-07-02 00:30:00", false},
    {"2026-10-25 00:30:00", "2026-10-25 02:30:00", true},
    {"2026-10-25 00:59:59", "2026-10-25 02:59:59", true},
    {"2026-10-25 01:00:00", "2026-10-25 02:00:00", true},
    {"2026-10-25 01:30:00", "2026-10-25 02:30:00", true},
    {"2026-10-25 02:00:00", "2026-10-25 03:00:00", false},
    {"2026-12-31 23:30:00", "2027-01-01 00:30:00", false},
};

// A machine whose clock runs in that zone.
inline constexpr char kBerlinIni[] = "[Machine]\nTimeZone=Europe/Berlin\n";

// Seconds since 1970 of "YYYY-MM-DD hh:mm:ss" read as UTC; -1 when it is no such text.
inline int64_t UtcSecondsOf(const char* utc) {
    tm t{};
    if (sscanf(utc, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec) != 6) {
        return -1;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return timegm(&t);
}

// "YYYY-MM-DD hh:mm:ss" of broken-down time.
inline std::string TimeText(const tm& t) {
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

}  // namespace kv::testing
