// The calendar of the schedules: civil dates, local wall-clock moments turned
// into seconds since 1970 in the C library's zone (the machine's zone), the
// machine clock's now, and the one time-stamp form of the runner's log and
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvschedule {

struct CivilDate {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
};

// Days in the month of that year (Gregorian); 0 for a month that is none.
int DaysInMonth(int year, int month);

// "Now" on the machine clock, as seconds since 1970: the schedules are judged
// by the machine's clock, which may run ahead of or behind the host's.
int64_t MachineNow();

// Seconds since 1970-01-01 00:00:00 UTC of the local wall-clock moment; the
// system decides daylight saving for it (a moment in a spring-forward gap moves
// on by the gap). Empty when the fields form no valid date and time.
std::optional<int64_t> LocalMoment(const CivilDate& date, int hour, int minute);

// The local date, weekday (1 Monday to 7 Sunday) and time of day of a moment.
struct LocalParts {
    CivilDate date;
    int weekday = 0;
    int hour = 0;
    int minute = 0;
};
std::optional<LocalParts> SplitLocal(int64_t seconds);

// The moment with its seconds set to zero (the minute it lies in).
int64_t MinuteOf(int64_t seconds);

// Weekday of a civil date, 1 Monday to 7 Sunday.
int Weekday(const CivilDate& date);

// Days from the first date to the second.
int64_t DaysBetween(const CivilDate& from, const CivilDate& to);

// Adds days or calendar months to a civil date; a day beyond the end of the new
// month becomes its last day.
CivilDate AddDays(const CivilDate& date, int64_t days);
CivilDate AddMonths(const CivilDate& date, int months);

// "05 Aug 2011 02:30 PM": two-digit day, English month, four-digit year, the
// 12-hour clock; the same in every locale. Empty for a moment the C library
// cannot express.
std::string FormatStamp(int64_t seconds);

}  // namespace kvschedule
