/*
 * Converts the local clock and the dialog's choices into ScheduleMoment values, orders them, and
 * formats them for display and for the schedule file. ChosenStart and MinuteOf feed StartsAfter,
 * and the text functions read the fields those two set.
 */
#include "schedule_moment.h"

#include <tuple>

#include "agent_globals.h"
#include "schedule_calendar.h"
#include "schedule_fields.h"
#include "text_helpers.h"

namespace kvagent {

namespace {

wxString TwoDigits(int value) {
    return wxString::Format("%02d", value);
}

}  // namespace

ScheduleMoment MinuteOf(const SYSTEMTIME& local) {
    return ScheduleMoment{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute};
}

// Only the date goes through AddDays; hour and minute are copied unchecked, so callers must pass 0
// to 23 and 0 or 30.
ScheduleMoment ChosenStart(const SYSTEMTIME& now, int daysLater, int hour, int minute) {
    const kvschedule::CivilDate date =
        kvschedule::AddDays(kvschedule::CivilDate{now.wYear, now.wMonth, now.wDay}, daysLater);
    ScheduleMoment start;
    start.year = date.year;
    start.month = date.month;
    start.day = date.day;
    start.hour = hour;
    start.minute = minute;
    return start;
}

// Compares field by field from year down to minute, so equal moments do not count as after.
bool StartsAfter(const ScheduleMoment& start, const ScheduleMoment& currentMinute) {
    return std::tie(start.year, start.month, start.day, start.hour, start.minute) >
           std::tie(currentMinute.year, currentMinute.month, currentMinute.day, currentMinute.hour,
                    currentMinute.minute);
}

wxString ScheduleDateText(const ScheduleMoment& moment) {
    // For "ja_JP" the date is zero-padded year/month/day. Any other language gets the day, the
    // month abbreviation and the four-digit year; MonthAbbrev takes a zero-based month, hence
    // month - 1.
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

// Passes day, month and year in that order to BackupScheduleFields, which decides the field order
// of the written line.
std::string ScheduleFileLine(const ScheduleMoment& moment, const char* typeToken) {
    return kvschedule::BackupScheduleLine(kvschedule::BackupScheduleFields{
        moment.day, moment.month, moment.year, moment.hour, moment.minute, typeToken});
}

}  // namespace kvagent
