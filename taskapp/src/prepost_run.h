// One tick of the pre/post schedule against the data folder: reads the stored
// next moment, sets the request in the state database when due, and records
// the next moment. Every line to log is appended to `log`.
#pragma once

#include "prepost_schedule.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvta {

constexpr const char* kNextRunName = "NextRunPPSched";
constexpr const char* kPrePostConfigName = "PPScheduleCfg";

// Sets (or with set false removes) KVW_VSS_PREPOST in the folder's state
// database. A database that cannot be opened is a failure like any other.
bool SetPrePostFlag(const std::string& folder, bool set, std::vector<std::string>& log);

// Replaces the next-run file with the moment, whole.
void RecordNextRun(const std::string& folder, std::optional<int64_t> next,
                   std::vector<std::string>& log);

PrePostAction RunPrePostTick(const std::string& folder, int64_t now, const PrePostConfig& config,
                             std::vector<std::string>& log);

}  // namespace kvta
