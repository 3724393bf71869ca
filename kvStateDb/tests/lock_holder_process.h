// Runs statedb_lock_holder as a child process: the database's write lock is
// held by another process until Release().
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace kv::statedb::testing {

class LockHolderProcess {
public:
    explicit LockHolderProcess(const std::string& databaseFile) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string program = KV_LOCK_HOLDER;
        std::string file = databaseFile;
        char* argv[] = {program.data(), file.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        output_ = fdopen(fromChild[0], "r");
    }

    ~LockHolderProcess() {
        if (input_ >= 0) {
            close(input_);
        }
        if (output_ != nullptr) {
            fclose(output_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;

    // Waits until the child holds the lock.
    bool WaitLocked() { return ReadLine() == "locked"; }
    // Asks the child to end its transaction and waits until it did.
    bool Release() {
        if (released_) {
            return true;
        }
        released_ = write(input_, "\n", 1) == 1 && ReadLine() == "released";
        return released_;
    }

private:
    std::string ReadLine() {
        char line[256];
        if (output_ == nullptr || fgets(line, sizeof line, output_) == nullptr) {
            return {};
        }
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
    bool released_ = false;
};

}  // namespace kv::statedb::testing
