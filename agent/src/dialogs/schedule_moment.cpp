#include "schedule_moment.h"

#include <cstdio>
#include <tuple>

#include "agent_globals.h"
#include "text_helpers.h"

namespace kvagent {

namespace {

// Days since 1970-01-01 of a Gregorian date, and back.
long long DaysFromCivil(int year, int month, int day) {
    const long long y = month <= 2 ? year - 1 : year;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yearOfEra = y - era * 400;
    const long long dayOfYear = (153LL * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(long long days, int& year, int& month, int& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

wxString TwoDigits(int value) {
    return wxString::Format("%02d", value);
}

}  // namespace

ScheduleMoment MinuteOf(const SYSTEMTIME& local) {
    return ScheduleMoment{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute};
}

ScheduleMoment ChosenStart(const SYSTEMTIME& now, int daysLater, int hour, int minute) {
    ScheduleMoment start;
    CivilFromDays(DaysFromCivil(now.wYear, now.wMonth, now.wDay) + daysLater, start.year,
                  start.month, start.day);
    start.hour = hour;
    start.minute = minute;
    return start;
}

bool StartsAfter(const ScheduleMoment& start, const ScheduleMoment& currentMinute) {
    return std::tie(start.year, start.month, start.day, start.hour, start.minute) >
           std::tie(currentMinute.year, currentMinute.month, currentMinute.day, currentMinute.hour,
                    currentMinute.minute);
}

wxString ScheduleDateText(const ScheduleMoment& moment) {
    if (UiLanguage == "ja_JP") {
        return wxString::Format("%04d/%02d/%02d", moment.year, moment.month, moment.day);
    }
    return TwoDigits(moment.day) + " " + MonthAbbrev(moment.month - 1) + " " +
           wxString::Format("%04d", moment.year);
}

wxString ScheduleDateTimeText(const ScheduleMoment& moment) {
    return ScheduleDateText(moment) + ", " + TwoDigits(moment.hour) + ":" +
           TwoDigits(moment.minute);
}

std::string ScheduleFileLine(const ScheduleMoment& moment, const char* typeToken) {
    char line[64];
    std::snprintf(line, sizeof line, "%02d:%02d:%04d:%02d:%02d:%s\r\n", moment.day, moment.month,
                  moment.year, moment.hour, moment.minute, typeToken);
    return line;
}

}  // namespace kvagent
