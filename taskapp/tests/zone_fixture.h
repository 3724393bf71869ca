// Test helpers: the C library's zone for one case, and moments written as a
// UTC offset so that expectations do not reuse the code under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kvta_test {

// Sets TZ for the scope and restores it after.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> old_;
};

// Seconds since 1970 of a local wall-clock time whose offset from UTC is
// offsetMinutes (east positive).
inline int64_t At(int year, int month, int day, int hour, int minute, int second,
                  int offsetMinutes) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm)) - offsetMinutes * 60;
}

}  // namespace kvta_test
