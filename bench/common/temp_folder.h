// A temporary folder of the benchmark's own (under TMPDIR), removed at the end,
// and shell commands for the tools that make disk images.
#pragma once

#include <string>

namespace kv::bench {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string Path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// Runs a shell command; its exit status (-1 when it could not run or was killed).
int RunShell(const std::string& command);

}  // namespace kv::bench
