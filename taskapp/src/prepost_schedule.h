// The pre/post schedule: a line "HH:MM:P:N" (daily "D:0", weekly "W:1" Monday to
// "W:7" Sunday, monthly "M:1" to "M:31") and the next due moment kept in its own
// file as seconds since 1970. One tick of the once-a-minute check is computed
// here from the current time, the schedule and that file; the caller sets the
// request, writes the file and logs.
#pragma once

#include "schedule_file_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvta {

using kvschedule::FileState;
using kvschedule::ReadStoredFile;
using kvschedule::StoredFile;

struct PrePostConfig {
    bool valid = false;
    int hour = 0;
    int minute = 0;
    std::string period;  // "D", "W", "M"; any other letter is kept and never acted on
    int number = 0;
    std::vector<std::string> log;
};

PrePostConfig ParsePrePostLine(const std::string& line);

// The whole load of the schedule file, with every line it logs; the caller logs
// the timer's own lines when valid.
PrePostConfig LoadPrePostConfig(const StoredFile& file);

// The stored next moment: empty when the file is absent or unreadable; a
// negative, empty or unrepresentable value reads as long past (0).
std::optional<int64_t> ReadStoredMoment(const StoredFile& file);

// The file's content for a moment: its decimal seconds, or "-1" for an invalid
// or pre-1970 moment; CR LF.
std::string NextRunFileText(std::optional<int64_t> moment);

enum class PrePostAction { Wait, Fire, Lapse };

struct PrePostTick {
    PrePostAction action = PrePostAction::Wait;
    // Lines before the request is set (Fire) or instead of it (Lapse).
    std::vector<std::string> before;
    // Lines of the step to the next moment, logged after the request.
    std::vector<std::string> after;
    // Whether the next moment is to be recorded, and the moment (empty when it
    // cannot be expressed).
    bool record = false;
    std::optional<int64_t> next;
};

PrePostTick ComputePrePostTick(int64_t now, const PrePostConfig& config,
                               const StoredFile& nextRunFile);

// "TASK_SCHED: NextRunPPSched - 06 Aug 2011 02:30 PM"
std::string NextRunLogLine(std::optional<int64_t> moment);

}  // namespace kvta
