// The runner's log "kvTaskApp.log" in the data folder: one line per message,
// "05 Aug 2011 02:30 PM: message" and CR LF, flushed at once. Characters up to
// U+00FF are written as single bytes; a line is cut at the first character
// above. Rotated at start-up past 512000 bytes into "kvTaskApp.old".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvta {

constexpr uint64_t kLogRotateAbove = 512000;
constexpr const char* kLogName = "kvTaskApp.log";
constexpr const char* kOldLogName = "kvTaskApp.old";
constexpr const char* kRotatedLine = "--------------- Rotated Log ---------------";
constexpr const char* kVersionText = "1.0.5.0 (build 20110805)";

// The bytes of one line: stamp, ": ", the UTF-8 message as single bytes up to
// its first character above U+00FF (or a broken sequence), CR LF.
std::string EncodeLogLine(int64_t when, const std::string& message);

// When the log in the folder is larger than the limit: copies it to the old
// log and only after a complete copy empties it. True when it was emptied.
bool RotateTaskLog(const std::string& folder);

// The open log of a run.
class TaskLog {
public:
    TaskLog() = default;
    ~TaskLog();
    TaskLog(const TaskLog&) = delete;
    TaskLog& operator=(const TaskLog&) = delete;

    // Rotates, opens the log for appending and writes the rotation line (when
    // rotated) and the banner. False when the log could not be opened (lines
    // then go to standard error).
    bool Open(const std::string& folder, int64_t now);

    void Write(int64_t now, const std::string& message);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace kvta
