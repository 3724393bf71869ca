// The tests' working folders: the agent works in its data folder, so a case
// that runs its code works in a folder of its own and goes back after.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kvagent::testing {

// The process works in `folder` for the object's life, then where it was.
class WorkIn {
public:
    explicit WorkIn(const std::string& folder) {
        if (char* previous = getcwd(nullptr, 0); previous != nullptr) {
            previous_ = previous;
            free(previous);
        }
        entered_ = !previous_.empty() && chdir(folder.c_str()) == 0;
    }
    ~WorkIn() {
        if (entered_ && chdir(previous_.c_str()) != 0) {
            // The folder worked in before is gone: the process stays here.
        }
    }
    WorkIn(const WorkIn&) = delete;
    WorkIn& operator=(const WorkIn&) = delete;

    bool Entered() const { return entered_; }

private:
    std::string previous_;
    bool entered_ = false;
};

// A fresh folder under /tmp, worked in for the object's life; removed at the
// end with all it holds, once the process works where it did before.
class FreshWorkingFolder {
public:
    // `prefix`: the folder's name before its random part.
    explicit FreshWorkingFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            workIn_.emplace(path_);
        }
    }
    ~FreshWorkingFolder() {
        workIn_.reset();
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    FreshWorkingFolder(const FreshWorkingFolder&) = delete;
    FreshWorkingFolder& operator=(const FreshWorkingFolder&) = delete;

    // Made and worked in.
    bool Ready() const { return workIn_ && workIn_->Entered(); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::optional<WorkIn> workIn_;
};

}  // namespace kvagent::testing
