// The start a user picks in the schedule dialog, worked out from the
// machine's local time: today or up to ten days later, on the hour or the
// half hour. Plain calendar arithmetic, so no time zone of the process can
// move it; the texts the dialog shows of it and the line of ScheduleCfg.
#pragma once

#include <kv/win_types.h>
#include <win32/time.h>
#include <wx/string.h>

#include <string>

namespace kvagent {

struct ScheduleMoment {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
};

// The current minute of a local time (its seconds dropped).
ScheduleMoment MinuteOf(const SYSTEMTIME& local);

// The local date daysLater calendar days after now's (across month and year
// ends, leap years included) at the hour and minute given.
ScheduleMoment ChosenStart(const SYSTEMTIME& now, int daysLater, int hour, int minute);

// A start is taken only when it is later than the current minute: the
// schedule runner treats a start at the current minute as already passed.
bool StartsAfter(const ScheduleMoment& start, const ScheduleMoment& currentMinute);

// The date as the dialog shows it: "2013/12/13" in Japanese, else "13 Dec 2013".
wxString ScheduleDateText(const ScheduleMoment& moment);

// The date and time: "2013/12/13, 14:30" in Japanese, else "13 Dec 2013, 14:30".
wxString ScheduleDateTimeText(const ScheduleMoment& moment);

// The line of ScheduleCfg: "13:12:2013:14:30:OTB\r\n", always 22 bytes.
std::string ScheduleFileLine(const ScheduleMoment& moment, const char* typeToken);

}  // namespace kvagent
