// Test helpers: the C library's zone for one case, and moments written as a
// UTC offset so that expectations do not reuse the calendar under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kvschedule_test {

// Sets TZ for the scope and restores it after.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> old_;
};

// Seconds since 1970 of a local wall-clock minute whose offset from UTC is
// offsetMinutes (east positive).
inline int64_t At(int year, int month, int day, int hour, int minute, int offsetMinutes) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<int64_t>(timegm(&tm)) - offsetMinutes * 60;
}

}  // namespace kvschedule_test
