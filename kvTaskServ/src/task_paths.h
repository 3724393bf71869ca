// The three names every run derives from its own program file: the program,
// its .ini and its log, side by side.
#pragma once

#include <string>

namespace kvts {

// The system's buffer for the program path; a path that fills it is cut.
constexpr unsigned kModulePathBuffer = 500;

// Derives the .ini and log paths from the program path; false when the path
// is too short, has no dot four characters from its end, or filled the buffer.
bool DeriveTaskPaths(const std::string& programPath, bool filledBuffer);

const std::string& TaskProgramPath();
const std::string& TaskIniPath();
const std::string& TaskLogPath();

}  // namespace kvts
