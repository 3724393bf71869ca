// Writes ScheduleCfg of the data folder only as a new file and only whole: the
// line goes into a temporary file beside it, which is then moved into place
// without replacing. A reader never sees an empty or partial file, and a
// ScheduleCfg that exists (even an empty one) is never touched.
#pragma once

#include <string>

namespace kvagent {

enum class ScheduleSave {
    Saved,
    CreateFailed,  // ScheduleCfg exists, or no new file can be made in the folder
    WriteFailed,   // the line could not be written whole; nothing is left behind
};

ScheduleSave SaveScheduleFile(const std::string& line);

}  // namespace kvagent
