// The agent's side of the schedule runner's files and message: what a
// message from the runner means, and the removal of the schedule files (the
// runner reads them again when told to reload).
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <vector>

namespace kvagent {

// The runner's message: 6 bytes, byte 0 the code.
inline constexpr size_t kRunnerMessageBytes = 6;
// Runner to agent: a scheduled backup was started.
inline constexpr unsigned char kRunnerStartedBackup = 0x40;
// Agent to runner: read both schedule files again.
inline constexpr unsigned char kRunnerReloadSchedule = 0x50;

inline constexpr const char* kNextPrePostRunFileName = "NextRunPPSched";

struct RunnerMessage {
    bool startedBackup = false;
    wxString logLine;
};

// The message as read: only a whole message whose code is "started" counts
// (its other bytes are not looked at); a short one is unknown.
RunnerMessage ReadRunnerMessage(const unsigned char* bytes, size_t count);

struct FileRemoval {
    bool result = false;
    std::vector<wxString> logLines;
};

// ScheduleCfg in the folder: true only when it existed and was removed.
FileRemoval DeleteScheduleCfg(const wxString& folder);

// PPScheduleCfg and NextRunPPSched in the folder, each when present; always
// true.
FileRemoval DeletePrePostScheduleFiles(const wxString& folder);

}  // namespace kvagent
