// The pre/post schedule's moments: each is the schedule's time of day on a
// local date, so that every step lands on H:MM again whatever daylight saving
// did to an earlier moment, across month and year ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schedule_calendar.h"

namespace kvschedule {

struct PrePostTime {
    int hour = 0;
    int minute = 0;
    std::string period;  // "D", "W", "M"
    int number = 0;      // weekday 1 (Monday) to 7, or day of the month
};

// The date with its day set to n, or to the month's last day when the month
// is shorter.
CivilDate ClampDay(CivilDate date, int n);

class PrePostCalendar {
public:
    // nowMinute: the machine clock's now with its seconds dropped; today: its
    // local date.
    PrePostCalendar(const PrePostTime& time, int64_t nowMinute, CivilDate today);

    // The moment of the schedule's time of day on the date; nothing when the
    // date cannot be expressed.
    std::optional<int64_t> At(const CivilDate& date) const;

    // The date of the first due moment when none is stored: today, or this
    // month's day N for a monthly schedule.
    CivilDate FirstDueDate() const;

    // The date after a due date: the next day, week or month, moved on past
    // now when the machine was off (by days, whole weeks, or months from this
    // month). Each monthly step clamps its day to the month's length; the
    // moment of every clamped date is added to `clamped`, in order.
    CivilDate NextDate(const CivilDate& due, std::vector<std::optional<int64_t>>& clamped) const;

    // The first weekday N at H:MM not before now.
    CivilDate NextWeekday() const;

private:
    bool Earlier(const CivilDate& date) const;
    CivilDate Clamp(const CivilDate& date, std::vector<std::optional<int64_t>>& clamped) const;

    PrePostTime time_;
    int64_t nowMinute_;
    CivilDate today_;
};

}  // namespace kvschedule
