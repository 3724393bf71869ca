/*
 * Converts between civil dates, local wall-clock moments and seconds since 1970. Day and month
 * arithmetic runs on plain day counts from two private conversions, so it never passes through the
 * time zone. Only LocalMoment, SplitLocal and FormatStamp consult the C library's local time, and
 * MachineNow reads the system clock.
 */
#include "schedule_calendar.h"

#include <win32/time.h>

#include <cstdio>
#include <ctime>

namespace kvschedule {
namespace {

// Indexed by tm_mon 0 to 11, so the names are English in every locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so the leap day ends each year and January and February belong
    // to the year before. Eras are 400-year blocks of 146097 days, and the final subtraction puts
    // day 0 at 1970-01-01.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Example: m 3 gives (153*0+2)/5 = 0 and m 1 gives (153*10+2)/5 = 306. These are the offsets
    // of 1 March and 1 January in a March-based year.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
    z += 719468;
    // A negative count is shifted before dividing so that the era rounds down, since C++ division
    // truncates toward zero.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // (m <= 2) moves January and February back into the civil year that follows the March-based
    // one.
    return CivilDate{static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

}  // namespace

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    // Example: 2000 is leap, 1900 is not, 2024 is.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t MachineNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The two 32-bit halves form one 64-bit tick count.
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100 ns from 1601; calendar seconds count from 1970.
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

std::optional<int64_t> LocalMoment(const CivilDate& date, int hour, int minute) {
    // The checks come first so that mktime never normalises a bad field. Without them, 31 April
    // would silently become 1 May.
    if (date.year < 1 || date.year > 9999 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > DaysInMonth(date.year, date.month) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A value of -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // Seconds are zero, so -1 (one second before 1970) is never a real answer.
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<int64_t>(t);
}

std::optional<LocalParts> SplitLocal(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return std::nullopt;
    LocalParts parts;
    parts.date = CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    // tm_wday counts Sunday as 0, so Sunday maps to 7.
    parts.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    parts.hour = tm.tm_hour;
    parts.minute = tm.tm_min;
    return parts;
}

int64_t MinuteOf(int64_t seconds) {
    // % keeps the sign of seconds. Example: -61 gives rest -1, corrected to 59, and the result
    // -120 is the minute the moment lies in.
    int64_t rest = seconds % 60;
    if (rest < 0)
        rest += 60;
    return seconds - rest;
}

int Weekday(const CivilDate& date) {
    // 1970-01-01 was a Thursday (4).
    int64_t w = (DaysFromCivil(date.year, date.month, date.day) + 3) % 7;
    if (w < 0)
        w += 7;
    // Day 0 gives (0 + 3) % 7 + 1 = 4, Thursday, because the +3 makes Monday 0.
    return static_cast<int>(w) + 1;
}

int64_t DaysBetween(const CivilDate& from, const CivilDate& to) {
    return DaysFromCivil(to.year, to.month, to.day) -
           DaysFromCivil(from.year, from.month, from.day);
}

CivilDate AddDays(const CivilDate& date, int64_t days) {
    return CivilFromDays(DaysFromCivil(date.year, date.month, date.day) + days);
}

CivilDate AddMonths(const CivilDate& date, int months) {
    // The months form one running index. Example: December 2026 plus 1 gives 2026*12 + 11 + 1 =
    // 24324, which is year 2027, month 1.
    const int64_t index = static_cast<int64_t>(date.year) * 12 + (date.month - 1) + months;
    CivilDate out;
    out.year = static_cast<int>(index / 12);
    out.month = static_cast<int>(index % 12) + 1;
    const int last = DaysInMonth(out.year, out.month);
    out.day = date.day > last ? last : date.day;
    return out;
}

std::string FormatStamp(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11)
        return {};
    // Hours 0 and 12 both read 12, and AM covers hours below 12.
    int hour12 = tm.tm_hour % 12;
    if (hour12 == 0)
        hour12 = 12;
    char text[64];
    std::snprintf(text, sizeof text, "%02d %s %04lld %02d:%02d %s", tm.tm_mday, kMonths[tm.tm_mon],
                  static_cast<long long>(tm.tm_year) + 1900, hour12, tm.tm_min,
                  tm.tm_hour < 12 ? "AM" : "PM");
    return text;
}

}  // namespace kvschedule
