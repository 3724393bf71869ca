/*
 * Holds the program, .ini and log paths in one heap object. DeriveTaskPaths sets them and the
 * accessors read them. Until a derivation succeeds, all three are empty.
 */
#include "task_paths.h"

namespace kvts {

namespace {

struct TaskPaths {
    std::string program;
    std::string ini;
    std::string log;
};

// Never destroyed: the watcher thread may still log while the program exits.
TaskPaths& Paths() {
    static TaskPaths* paths = new TaskPaths;
    return *paths;
}

}  // namespace

bool DeriveTaskPaths(const std::string& programPath, bool filledBuffer) {
    // For "x.exe", the size 5 is greater than 4 and the character at index 1 is '.', so the stem
    // "x" gives "x.ini" and "x.log".
    if (filledBuffer || programPath.size() <= 4 || programPath[programPath.size() - 4] != '.') {
        return false;
    }
    const std::string stem = programPath.substr(0, programPath.size() - 4);
    Paths() = TaskPaths{programPath, stem + ".ini", stem + ".log"};
    return true;
}

const std::string& TaskProgramPath() {
    return Paths().program;
}
const std::string& TaskIniPath() {
    return Paths().ini;
}
const std::string& TaskLogPath() {
    return Paths().log;
}

}  // namespace kvts
