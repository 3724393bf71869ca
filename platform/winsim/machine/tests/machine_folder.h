// A fresh, empty machine folder per test, removed afterwards.
#pragma once

#include <string>

namespace kv::machine::testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string Join(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command line; returns its exit status (-1 when it could not run).
int RunShell(const std::string& commandLine);

}  // namespace kv::machine::testing
