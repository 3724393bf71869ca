/*
 * Reads the two schedule files and turns their lines into what the window shows and logs.
 * ReadTextLines gives the lines or nothing. ReadScheduleLines and CheckPrePostScheduleLines take
 * that result, so they can also be given lines directly, and ReadScheduleCfg and
 * ValidatePPScheduleCfg chain the two steps. Only the first line of each file is looked at. Every
 * path returns its log lines along with its result, and LogSafeLine limits what a line from a file
 * can put into the log.
 */
#include "schedule_files.h"

#include <ctime>
#include <string>

#include "schedule_calendar.h"
#include "schedule_fields.h"
#include "schedule_file_io.h"
#include "text_helpers.h"
#include "text_lines.h"

namespace kvagent {
namespace {

constexpr size_t kLogLineChars = 64;

wxString Formatted(const char* format, const std::tm& moment) {
    char text[64];
    // strftime returns 0 when the result does not fit in 64 characters or is empty, and an empty
    // string is returned then.
    if (std::strftime(text, sizeof text, format, &moment) == 0) {
        return wxString();
    }
    return wxString::FromUTF8(text);
}

// Every invalid outcome ends with the INVALID line after any lines passed in; valid stays false.
ScheduleReading Invalid(std::vector<wxString> logLines = {}) {
    ScheduleReading reading;
    reading.logLines = std::move(logLines);
    reading.logLines.push_back("AGENT: BSI_SCHEDULECFG_INVALID");
    return reading;
}

}  // namespace

std::optional<std::vector<wxString>> ReadTextLines(const wxString& path) {
    // The schedule files lie in the shared data folder: a link or a second
    // name there may lead to another account's file, which is never read.
    const kvschedule::StoredFile file = kvschedule::ReadStoredFile(path.utf8_string());
    if (file.state != kvschedule::FileState::Present) {
        return std::nullopt;
    }
    return DecodeTextLines(file.bytes);
}

ScheduleReading ReadScheduleLines(const std::optional<std::vector<wxString>>& lines,
                                  std::time_t now, const wxString& uiLanguage) {
    // A file that cannot be read logs only OPEN FAILED, not the INVALID line, so the log tells an
    // open failure apart from bad content.
    if (!lines) {
        ScheduleReading reading;
        reading.logLines.push_back("AGENT: BSI_SCHEDULECFG_OPEN FAILED");
        return reading;
    }
    if (lines->empty()) {
        return Invalid();
    }
    // Checked before a date is made: no 31 February, no hour 24.
    const auto fields = kvschedule::BackupScheduleAsAgentReads(ScheduleLineText(lines->front()));
    if (!fields) {
        return Invalid();
    }
    const auto scheduled =
        kvschedule::LocalMoment(kvschedule::CivilDate{fields->year, fields->month, fields->day},
                                fields->hour, fields->minute);
    std::tm moment{};
    const std::time_t when = scheduled ? static_cast<std::time_t>(*scheduled) : 0;
    // localtime_r is called only when a moment was made; a failed conversion counts as invalid
    // just like an impossible date.
    if (!scheduled || localtime_r(&when, &moment) == nullptr) {
        return Invalid();
    }
    // tm_mon is 0-based, so December reaches MonthAbbrev as 11; the result looks like "13 Dec
    // 2026, 09:30".
    wxString logForm = Formatted("%d", moment) + " " + MonthAbbrev(moment.tm_mon) + " " +
                       Formatted("%Y, %H:%M", moment);
    ScheduleReading reading;
    reading.valid = true;
    // Only the exact value "ja_JP" gets the numeric form; the log always uses logForm.
    reading.dateText = uiLanguage == "ja_JP" ? Formatted("%Y/%m/%d, %H:%M", moment) : logForm;
    reading.type = wxString::FromUTF8(fields->type);
    // A time equal to now already counts as lapsed.
    reading.lapsed = when <= now;
    reading.logLines.push_back("AGENT: BSI_SCHEDULE_DATETIME " + logForm);
    reading.logLines.push_back("AGENT: BSI_SCHEDULE_TYPE " + reading.type);
    if (reading.lapsed) {
        reading.logLines.push_back("AGENT: BSI_SCHEDULE_LAPSED");
    }
    return reading;
}

std::time_t MachineNow() {
    return static_cast<std::time_t>(kvschedule::MachineNow());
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
    // The line is logged before it is checked, so an invalid line still appears, made safe and cut
    // to 64 characters.
    check.logLines.push_back("AGENT: PPSCHEDULECFG - " + LogSafeLine(line));
    if (!kvschedule::PrePostAcceptedByAgent(ScheduleLineText(line))) {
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
    if (!exists) {
        return {"AGENT: PPSCHEDULECFG_NOT_EXISTS", "AGENT: PPFUNCTION_DISABLED"};
    }
    std::vector<wxString> log = {"AGENT: PPSCHEDULECFG_EXISTS", "AGENT: PPFUNCTION_ENABLED"};
    const PrePostCheck check = CheckPrePostScheduleLines(lines);
    log.insert(log.end(), check.logLines.begin(), check.logLines.end());
    // When the line fails the check, its own INVALID line is followed by this one; after an open
    // error, OPEN_ERROR is followed by INVALID.
    log.push_back(check.valid ? "AGENT: PPSCHEDULECFG_VALID" : "AGENT: PPSCHEDULECFG_INVALID");
    return log;
}

wxString LogSafeLine(const wxString& line) {
    wxString safe;
    for (wxUniChar c : line) {
        // Each input character yields one output character, so this stops after exactly 64 have
        // been kept.
        if (safe.length() == kLogLineChars) {
            break;
        }
        wxUniChar::value_type code = c.GetValue();
        // C0 controls, DEL and the C1 controls 0x80 to 0x9F become '?'; characters from 0xA0 on
        // are kept.
        safe += (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) ? wxUniChar('?') : c;
    }
    return safe;
}

}  // namespace kvagent
