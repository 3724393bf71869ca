// A program run as a child process, talking through its standard input and
// output, one line at a time.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// The parent's environment, handed unchanged to the child.
extern char** environ;

namespace kv::statedb::testing {

class ChildProcess {
public:
    // If a pipe cannot be made, the object stays empty (pid -1, no input, no output), so the
    // methods do nothing and ReadLine gives "".
    explicit ChildProcess(std::vector<std::string> arguments) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0) {
            return;
        }
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, one pipe's read end becomes standard input and the other's write end
        // becomes standard output. The parent's ends are closed there, so the child holds no copy
        // that would keep its own input open.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument must be a path. The pointers
        // point into arguments, which outlives the call.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends, so reads see the end of the file once the child
        // exits, even when the spawn failed.
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        output_ = fdopen(fromChild[0], "r");
    }

    ~ChildProcess() {
        // Input is closed before the wait so that a child reading until its input ends can exit;
        // otherwise waitpid could block forever.
        CloseInput();
        if (output_ != nullptr) {
            fclose(output_);
        }
        Wait();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's output without its line end; "" at its end.
    std::string ReadLine() {
        char line[256];
        // A line longer than 255 characters comes back in pieces.
        if (output_ == nullptr || fgets(line, sizeof line, output_) == nullptr) {
            return {};
        }
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    bool WriteLine() { return input_ >= 0 && write(input_, "\n", 1) == 1; }
    void CloseInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }
    // Ends the child at once, as a power cut or a crash would.
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
        }
        Wait();
    }

private:
    void Wait() {
        if (pid_ > 0) {
            int status = 0;
            // Reaps the child. Setting pid to -1 afterwards makes later Kill or Wait calls do
            // nothing.
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

}  // namespace kv::statedb::testing
