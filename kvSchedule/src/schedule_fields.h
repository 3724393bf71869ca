// The fields of the two schedule lines, and the line each writer puts in its
// file.
//
// ScheduleCfg:   "dd:mm:yyyy:HH:MM:TYPE", TYPE "OTB" (one-time backup) or
//                "CPB" (protection backup), e.g. "13:12:2026:09:30:OTB".
// PPScheduleCfg: "HH:MM:P:N", P "D" with N 0, "W" with N 1 (Monday) to 7,
//                "M" with N 1 to 31, e.g. "07:30:W:3".
//
// Three readers check these lines, each by its own rule, and the rules differ
// on purpose; every check below is named after its reader:
//
//                          agent's main window        options dialog, runner
//   number fields          digits only, else 0        as strtol reads them
//   PPScheduleCfg hour     0 to 24                    0 to 23
//   PPScheduleCfg letter   any; D, W, M checked       any; D, W, M checked
//   ScheduleCfg date       checked here               (runner) by the calendar
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvschedule {

// Splits at every colon; an empty field between two colons or before the
// first one counts, colons at the end of the line add no field.
std::vector<std::string> SplitFields(const std::string& line);

// The field as strtol reads it: leading blanks and a sign accepted, reading
// stops at the first other character, no digits give 0; a value beyond the
// range of long reads as the nearest limit.
long ReadNumber(const std::string& field);

// The field when it is digits only, else 0; a value far beyond any field's
// range stops being read (it is out of range anyway).
long ReadDigits(const std::string& field);

struct BackupScheduleFields {
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    std::string type;  // "OTB" or "CPB"
};

// The agent's main window: six fields, the type, digits only, and a real
// date (year 1 to 9999, no 31 February) at hour 0 to 23, minute 0 to 59.
std::optional<BackupScheduleFields> BackupScheduleAsAgentReads(const std::string& line);

// The runner: six fields and the type; the numbers as strtol reads them (far
// out-of-range values clamped so that they stay out of range). The date is
// left to the calendar, which logs it apart.
std::optional<BackupScheduleFields> BackupScheduleAsRunnerReads(const std::string& line);

// The line of ScheduleCfg with its CR LF: "13:12:2026:09:30:OTB\r\n".
std::string BackupScheduleLine(const BackupScheduleFields& fields);

struct PrePostFields {
    long hour = 0;
    std::string minutes;  // "00" or "30"
    std::string period;   // "D", "W", "M"; another letter is kept
    long number = 0;
};

// The four fields of a line, each number as strtol reads it; nothing unless
// there are exactly four.
std::optional<PrePostFields> PrePostFieldsOf(const std::string& line);

// The agent's main window (logged, nothing else depends on it): four fields,
// digits only, hour up to 24, minutes "00" or "30", "D" with 0, "W" with 1 to
// 7, "M" with 1 to 31, another letter unchecked.
bool PrePostAcceptedByAgent(const std::string& line);

// The options dialog: four fields, hour 0 to 23 as strtol reads it, minutes
// "00" or "30", "D" with 0, "W" with 1 to 7, "M" with 1 to 31, another letter
// unchecked.
bool PrePostAcceptedByOptionsDialog(const std::vector<std::string>& fields);

// The runner: the same rule as the options dialog's.
bool PrePostAcceptedByRunner(const std::vector<std::string>& fields);

enum class PrePostPeriod { Daily, Weekly, Monthly };

// The line of PPScheduleCfg without its line end: "23:00:W:7", "07:30:D:0",
// "00:00:M:31". The number is a weekday for Weekly and a day for Monthly.
std::string PrePostLine(int hour, int minute, PrePostPeriod period, int number);

// The bytes of PPScheduleCfg for a line: the line and CR LF.
std::string PrePostFileText(const std::string& line);

}  // namespace kvschedule
