/*
 * Reads the agent's schedule files byte by byte, decodes them into lines and validates only their
 * first line. A backup schedule's line has six colon fields: day, month, year, hour, minute and
 * the type OTB or CPB. These are range-checked, turned into local time with mktime, formatted for
 * the UI and the log, and compared with the given time to mark the schedule lapsed. A pre/post
 * schedule's line has four fields. Every result carries its own log lines, which the caller
 * writes.
 */
#include "schedule_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/time.h>
#include <wx/strconv.h>
#include <wx/tokenzr.h>

#include <string>

#include "text_helpers.h"
#include "text_lines.h"

namespace kvagent {
namespace {

// The most characters of a file's line that LogSafeLine passes on to the log.
constexpr size_t kLogLineChars = 64;

// The fields of a line split at ':' as the runner splits them: an empty
// field between two colons counts, a colon at the very end does not.
std::vector<wxString> SplitFields(const wxString& line) {
    std::vector<wxString> fields;
    // E.g. "d:m::h:n:OTB" gives six fields, one of them empty (read as 0 and then rejected), and a
    // trailing colon adds no seventh.
    wxStringTokenizer tokens(line, ":", wxTOKEN_DEFAULT);
    while (tokens.HasMoreTokens()) {
        fields.push_back(tokens.GetNextToken());
    }
    return fields;
}

// A decimal field; text that is no number reads as 0.
long NumberField(const wxString& field) {
    // "08" gives 8, while "8a", "-1" and "" give 0, so the result is never negative.
    if (field.empty()) {
        return 0;
    }
    long value = 0;
    for (wxUniChar c : field) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<long>(c.GetValue() - '0');
        // Stopping above 1000000 keeps value * 10 far from overflowing a long.
        if (value > 1000000) {
            return value;  // far beyond any field's range: invalid anyway
        }
    }
    return value;
}

bool IsLeapYear(long year) {
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

long DaysInMonth(long month, long year) {
    static const long kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12; ReadScheduleLines tests it before this call indexes the
    // table.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

wxString Formatted(const char* format, const std::tm& moment) {
    char text[64];
    // strftime returns 0 when the text does not fit, and an empty result is returned then.
    if (std::strftime(text, sizeof text, format, &moment) == 0) {
        return wxString();
    }
    return wxString::FromUTF8(text);
}

ScheduleReading Invalid(std::vector<wxString> logLines = {}) {
    // A default reading, not valid, whose log ends with the invalid line after any lines passed
    // in.
    ScheduleReading reading;
    reading.logLines = std::move(logLines);
    reading.logLines.push_back("AGENT: BSI_SCHEDULECFG_INVALID");
    return reading;
}

}  // namespace

std::optional<std::vector<wxString>> ReadTextLines(const wxString& path) {
    // The schedule files lie in the shared data folder: a link or a second
    // name there may lead to another account's file, which is never read.
    int file = KvOpenPlainFile(path.utf8_string().c_str(), O_RDONLY, 0);
    if (file < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char block[4096];
    ssize_t got = 0;
    // Reads until end of file (0) or an error (-1); an error drops everything read so far.
    while ((got = read(file, block, sizeof block)) > 0) {
        bytes.append(block, static_cast<size_t>(got));
    }
    close(file);
    if (got < 0) {
        return std::nullopt;
    }
    return DecodeTextLines(bytes);
}

ScheduleReading ReadScheduleLines(const std::optional<std::vector<wxString>>& lines,
                                  std::time_t now, const wxString& uiLanguage) {
    if (!lines) {
        ScheduleReading reading;
        reading.logLines.push_back("AGENT: BSI_SCHEDULECFG_OPEN FAILED");
        return reading;
    }
    // Only the first line is used; an empty file or an empty first line is invalid.
    if (lines->empty() || lines->front().empty()) {
        return Invalid();
    }
    std::vector<wxString> fields = SplitFields(lines->front());
    if (fields.size() != 6 || (fields[5] != "OTB" && fields[5] != "CPB")) {
        return Invalid();
    }
    long day = NumberField(fields[0]);
    long month = NumberField(fields[1]);
    long year = NumberField(fields[2]);
    long hour = NumberField(fields[3]);
    long minute = NumberField(fields[4]);
    // Checked before a date is made: no 31 February, no hour 24.
    if (month < 1 || month > 12 || year < 1 || year > 9999 || day < 1 ||
        day > DaysInMonth(month, year) || hour > 23 || minute > 59) {
        return Invalid();
    }
    std::tm moment{};
    moment.tm_mday = static_cast<int>(day);
    moment.tm_mon = static_cast<int>(month - 1);
    moment.tm_year = static_cast<int>(year - 1900);
    moment.tm_hour = static_cast<int>(hour);
    moment.tm_min = static_cast<int>(minute);
    moment.tm_sec = 0;
    // A DST flag of -1 lets mktime decide daylight saving for the local time given.
    moment.tm_isdst = -1;
    std::time_t scheduled = std::mktime(&moment);
    // mktime returns -1 for a time it cannot represent.
    if (scheduled == static_cast<std::time_t>(-1)) {
        return Invalid();
    }
    // The log form: the two-digit day, the month abbreviation, then the year and the time as
    // HH:MM.
    wxString logForm = Formatted("%d", moment) + " " + MonthAbbrev(moment.tm_mon) + " " +
                       Formatted("%Y, %H:%M", moment);
    ScheduleReading reading;
    reading.valid = true;
    // Only the ja_JP UI gets the numeric year/month/day form; the log lines always use the log
    // form.
    reading.dateText = uiLanguage == "ja_JP" ? Formatted("%Y/%m/%d, %H:%M", moment) : logForm;
    reading.type = fields[5];
    // A time equal to now counts as lapsed; a now of 0 marks only times at or before the epoch.
    reading.lapsed = scheduled <= now;
    reading.logLines.push_back("AGENT: BSI_SCHEDULE_DATETIME " + logForm);
    reading.logLines.push_back("AGENT: BSI_SCHEDULE_TYPE " + reading.type);
    if (reading.lapsed) {
        reading.logLines.push_back("AGENT: BSI_SCHEDULE_LAPSED");
    }
    return reading;
}

std::time_t MachineNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100 ns from 1601; calendar seconds count from 1970.
    return static_cast<std::time_t>(ticks / 10000000ull) - static_cast<std::time_t>(11644473600ll);
}

ScheduleReading ReadScheduleCfg(const wxString& path, std::time_t now, const wxString& uiLanguage) {
    return ReadScheduleLines(ReadTextLines(path), now, uiLanguage);
}

PrePostCheck CheckPrePostScheduleLines(const std::optional<std::vector<wxString>>& lines) {
    PrePostCheck check;
    if (!lines) {
        check.logLines.push_back("AGENT: PPSCHEDULECFG_OPEN_ERROR");
        return check;
    }
    if (lines->empty()) {
        check.logLines.push_back("AGENT: PPSCHEDULECFG_INVALID");
        return check;
    }
    const wxString& line = lines->front();
    // The raw line is logged, cut to 64 characters and with control characters replaced, before it
    // is validated.
    check.logLines.push_back("AGENT: PPSCHEDULECFG - " + LogSafeLine(line));
    std::vector<wxString> fields = SplitFields(line);
    // The first field may be up to 24, and the second must be exactly the text "00" or "30".
    bool valid = fields.size() == 4 && NumberField(fields[0]) <= 24 &&
                 (fields[1] == "00" || fields[1] == "30");
    if (valid) {
        long dayNumber = NumberField(fields[3]);
        // "D" needs day number 0, "W" 1 to 7 and "M" 1 to 31; any other letter is not checked
        // further here.
        if (fields[2] == "D") {
            valid = dayNumber == 0;
        } else if (fields[2] == "W") {
            valid = dayNumber >= 1 && dayNumber <= 7;
        } else if (fields[2] == "M") {
            valid = dayNumber >= 1 && dayNumber <= 31;
        }
    }
    if (!valid) {
        check.logLines.push_back("AGENT: PPSCHEDULECFG_INVALID");
        return check;
    }
    check.valid = true;
    return check;
}

PrePostCheck ValidatePPScheduleCfg(const wxString& path) {
    return CheckPrePostScheduleLines(ReadTextLines(path));
}

std::vector<wxString> PrePostScheduleLogLines(bool exists,
                                              const std::optional<std::vector<wxString>>& lines) {
    // When the file does not exist, the lines are not looked at.
    if (!exists) {
        return {"AGENT: PPSCHEDULECFG_NOT_EXISTS", "AGENT: PPFUNCTION_DISABLED"};
    }
    std::vector<wxString> log = {"AGENT: PPSCHEDULECFG_EXISTS", "AGENT: PPFUNCTION_ENABLED"};
    const PrePostCheck check = CheckPrePostScheduleLines(lines);
    log.insert(log.end(), check.logLines.begin(), check.logLines.end());
    log.push_back(check.valid ? "AGENT: PPSCHEDULECFG_VALID" : "AGENT: PPSCHEDULECFG_INVALID");
    return log;
}

wxString LogSafeLine(const wxString& line) {
    wxString safe;
    for (wxUniChar c : line) {
        // The cut counts output characters, so at most 64 reach the log.
        if (safe.length() == kLogLineChars) {
            break;
        }
        wxUniChar::value_type code = c.GetValue();
        // C0 controls, DEL and C1 controls each become '?', so a line from the file cannot break
        // the log's lines.
        safe += (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) ? wxUniChar('?') : c;
    }
    return safe;
}

}  // namespace kvagent
