// The two schedule files as the main window reads them: ScheduleCfg (a
// one-time backup at a local date and time) and PPScheduleCfg (the pre/post
// script schedule, checked for the log only).
#pragma once

#include <wx/string.h>

#include <ctime>
#include <optional>
#include <vector>

namespace kvagent {

inline constexpr const char* kScheduleFileName = "ScheduleCfg";
inline constexpr const char* kPrePostScheduleFileName = "PPScheduleCfg";

// A file's lines, decoded with automatic detection of its encoding;
// nothing when the file cannot be read, an empty list when it has no line.
std::optional<std::vector<wxString>> ReadTextLines(const wxString& path);

struct ScheduleReading {
    // The fields were valid and are given below.
    bool valid = false;
    std::vector<wxString> logLines;
    // For the window: "13 Dec 2026, 09:30" ("2026/12/13, 09:30" in ja_JP).
    wxString dateText;
    // "OTB" (one-time backup) or "CPB" (protection backup).
    wxString type;
    // The time is not later than now.
    bool lapsed = false;
};

// The file's lines (nothing: it could not be opened) against the local time
// now; only the first line counts. The fields are checked before any date is
// made of them.
ScheduleReading ReadScheduleLines(const std::optional<std::vector<wxString>>& lines,
                                  std::time_t now, const wxString& uiLanguage);

// The machine clock's now in calendar seconds: the schedule is judged by the
// clock the runner and the schedule dialog use.
std::time_t MachineNow();

// ScheduleCfg at the path.
ScheduleReading ReadScheduleCfg(const wxString& path, std::time_t now, const wxString& uiLanguage);

struct PrePostCheck {
    bool valid = false;
    std::vector<wxString> logLines;
};

PrePostCheck CheckPrePostScheduleLines(const std::optional<std::vector<wxString>>& lines);

// PPScheduleCfg at the path.
PrePostCheck ValidatePPScheduleCfg(const wxString& path);

// What the main state display logs of the pre/post schedule (nothing else
// depends on it): whether the file exists, the check's own lines, then
// whether it passed ("AGENT: PPSCHEDULECFG_VALID" or "..._INVALID", also
// after an open error).
std::vector<wxString> PrePostScheduleLogLines(bool exists,
                                              const std::optional<std::vector<wxString>>& lines);

// A line of a file for the log: control characters become '?', and at most
// 64 characters are kept.
wxString LogSafeLine(const wxString& line);

}  // namespace kvagent
