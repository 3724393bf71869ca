// Stand-in for the Windows command interpreter as the system uses it:
// "cmd.exe /c <script> [arguments]" runs the script with the shell and exits
// with the script's exit code. The caller hands the script as a native path.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kUsageExit = 1;
constexpr int kShellMissingExit = 9009;  // the interpreter's "not recognised" code

bool IsRunSwitch(const char* arg) {
    return strcasecmp(arg, "/c") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !IsRunSwitch(argv[1])) {
        std::fprintf(stderr, "usage: cmd /c <script> [arguments]\n");
        return kUsageExit;
    }
    std::vector<char*> shellArgs;
    shellArgs.push_back(const_cast<char*>("sh"));
    for (int i = 2; i < argc; ++i) {
        shellArgs.push_back(argv[i]);
    }
    shellArgs.push_back(nullptr);
    std::fflush(nullptr);
    execv("/bin/sh", shellArgs.data());
    std::fprintf(stderr, "cmd: cannot run the shell: %s\n", std::strerror(errno));
    return kShellMissingExit;
}
