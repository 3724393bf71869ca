/*
 * Computes the local dates on which a pre/post schedule falls due, from its PrePostTime, the
 * current minute and today's date. FirstDueDate gives the starting date. NextDate steps one day,
 * week or month from a due date and skips forward past now. NextWeekday finds the coming weekday
 * N. Every comparison with now goes through At, which rebuilds the moment at H:MM on that date in
 * local time.
 */
#include "prepost_next.h"

namespace kvschedule {

CivilDate ClampDay(CivilDate date, int n) {
    const int last = DaysInMonth(date.year, date.month);
    // Example: n 31 in a 30-day month gives day 30.
    date.day = n <= last ? n : last;
    return date;
}

PrePostCalendar::PrePostCalendar(const PrePostTime& time, int64_t nowMinute, CivilDate today)
    : time_(time), nowMinute_(nowMinute), today_(today) {}

std::optional<int64_t> PrePostCalendar::At(const CivilDate& date) const {
    return LocalMoment(date, time_.hour, time_.minute);
}

CivilDate PrePostCalendar::FirstDueDate() const {
    return time_.period == "M" ? ClampDay(today_, time_.number) : today_;
}

bool PrePostCalendar::Earlier(const CivilDate& date) const {
    const auto moment = At(date);
    // A date with no expressible moment counts as not earlier, so every catch-up loop stops on it.
    return moment && *moment < nowMinute_;
}

CivilDate PrePostCalendar::Clamp(const CivilDate& date,
                                 std::vector<std::optional<int64_t>>& clamped) const {
    const CivilDate out = ClampDay(date, time_.number);
    clamped.push_back(At(out));
    return out;
}

CivilDate PrePostCalendar::NextDate(const CivilDate& due,
                                    std::vector<std::optional<int64_t>>& clamped) const {
    if (time_.period == "D") {
        CivilDate date = AddDays(due, 1);
        // When the next day is already past, the walk restarts from today and steps by days. If
        // today's H:MM is gone, the result is tomorrow.
        if (Earlier(date)) {
            date = today_;
            while (Earlier(date)) {
                date = AddDays(date, 1);
            }
        }
        return date;
    }
    if (time_.period == "W") {
        CivilDate date = AddDays(due, 7);
        // Example: due 1 March gives 8 March; today 30 March gives behind 22, a jump of 21 days to
        // 29 March, and the loop then moves on to 5 April.
        const int64_t behind = DaysBetween(date, today_);
        if (behind > 7) {
            date = AddDays(date, behind / 7 * 7);
        }
        while (Earlier(date)) {
            date = AddDays(date, 7);
        }
        return date;
    }
    // Clamp re-sets the day to N after AddMonths has shortened it. So with N 31, a due 28 February
    // steps to 31 March, not 28 March.
    CivilDate date = Clamp(AddMonths(due, 1), clamped);
    if (Earlier(date)) {
        date = Clamp(today_, clamped);
        while (Earlier(date)) {
            date = Clamp(AddMonths(date, 1), clamped);
        }
    }
    return date;
}

CivilDate PrePostCalendar::NextWeekday() const {
    // The offset is 0 to 6. Example: today Friday (5) and N Monday (1) give (1 - 5 + 7) % 7 = 3
    // days.
    CivilDate date = AddDays(today_, (time_.number - Weekday(today_) + 7) % 7);
    if (Earlier(date)) {
        date = AddDays(date, 7);
    }
    return date;
}

}  // namespace kvschedule
