/*
 * Makes a uniquely named folder under TMPDIR (or /tmp) with mkdtemp and removes it through the
 * shell on destruction; RunShell turns the std::system status into an exit code.
 */
#include "temp_folder.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kv::bench {

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kvbench.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer, which
    // c_str does not give.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    if (mkdtemp(text.data()) == nullptr) {
        std::fprintf(stderr, "no temporary folder could be made under %s\n", pattern.c_str());
        // Without a folder the benchmark cannot go on, so the whole program exits.
        std::exit(1);
    }
    root_ = text.data();
}

TempFolder::~TempFolder() {
    RunShell("rm -rf '" + root_ + "'");
}

int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    // The result is -1 when the shell could not run or the command ended by a signal.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kv::bench
