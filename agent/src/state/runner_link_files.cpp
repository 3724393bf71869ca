/*
 * Interprets the schedule runner's message and removes the schedule files from a folder, returning
 * each outcome together with the log lines the caller writes. File checks and removals use the
 * error-code overloads of std::filesystem, so a failing check or removal gives false instead of
 * throwing. DeleteScheduleCfg reports whether its file was removed, while
 * DeletePrePostScheduleFiles reports success in every case and records each file's outcome only in
 * its log lines.
 */
#include "runner_link_files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "schedule_files.h"

namespace kvagent {
namespace {

// When the check itself fails, exists sets the error and returns false, so the file counts as
// absent.
bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool Remove(const std::filesystem::path& path) {
    std::error_code error;
    // remove returns false both when nothing was there and on failure; the error check keeps a
    // reported error from counting as removed.
    return std::filesystem::remove(path, error) && !error;
}

std::filesystem::path InFolder(const wxString& folder, const char* name) {
    // The name is appended as a path element, so the folder needs no trailing separator.
    return std::filesystem::path(folder.utf8_string()) / name;
}

// One file of the pre/post schedule: removed when present, each outcome
// logged under its own tag.
void RemoveLogged(const std::filesystem::path& path, const wxString& tag, const wxString& absent,
                  std::vector<wxString>& logLines) {
    if (!Exists(path)) {
        logLines.push_back(absent);
        return;
    }
    // For example, the tag "AGENT: PREPOST_SCHEDULE_CFG_DELETE" is logged as "AGENT:
    // PREPOST_SCHEDULE_CFG_DELETE OK" or "... FAILED".
    logLines.push_back(tag + (Remove(path) ? " OK" : " FAILED"));
}

}  // namespace

RunnerMessage ReadRunnerMessage(const unsigned char* bytes, size_t count) {
    // The length is tested first, so byte 0 is read only for a whole 6-byte message; a message of
    // any other length is unknown, even when it starts with 0x40.
    if (count == kRunnerMessageBytes && bytes[0] == kRunnerStartedBackup) {
        return RunnerMessage{true, "AGENT: SOCKET_MSG SCHEDULE_BSI_START"};
    }
    return RunnerMessage{false, "AGENT: SOCKET_MSG UNKNOWN_INVALID"};
}

FileRemoval DeleteScheduleCfg(const wxString& folder) {
    FileRemoval removal;
    removal.logLines.push_back("AGENT: BSI_SCHEDULE_CFG_DELETE");
    std::filesystem::path path = InFolder(folder, kScheduleFileName);
    // A missing file leaves result false, the same as a failed removal; only the log lines tell
    // the two apart.
    if (!Exists(path)) {
        removal.logLines.push_back("AGENT: NO_BSI_SCHEDULE_CFG");
        return removal;
    }
    removal.result = Remove(path);
    removal.logLines.push_back(removal.result ? "AGENT: BSI_SCHEDULE_CFG_DELETE OK"
                                              : "AGENT: BSI_SCHEDULE_CFG_DELETE FAILED");
    return removal;
}

FileRemoval DeletePrePostScheduleFiles(const wxString& folder) {
    FileRemoval removal;
    // Set before either removal and never changed afterwards.
    removal.result = true;
    removal.logLines.push_back("AGENT: PREPOST_SCHEDULE_CFG_DELETE");
    RemoveLogged(InFolder(folder, kPrePostScheduleFileName), "AGENT: PREPOST_SCHEDULE_CFG_DELETE",
                 "AGENT: NO_PREPOST_SCHEDULE_CFG", removal.logLines);
    RemoveLogged(InFolder(folder, kNextPrePostRunFileName), "AGENT: PREPOST_NEXTRUNSCHED_DELETE",
                 "AGENT: NO_PREPOST_NEXTRUNSCHED", removal.logLines);
    return removal;
}

}  // namespace kvagent
