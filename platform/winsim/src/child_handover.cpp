#include "child_handover.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kv::winsim {
namespace {

// The environment entry that carries the running children across the exec.
constexpr char kChildrenEnv[] = "KV_WINSIM_CHILDREN";

void ReapEnded() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The parent named in /proc/PID/stat (after the command's closing bracket).
pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::istringstream rest(stat.substr(end + 1));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> RunningChildren() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == 0 && ParentOf(static_cast<pid_t>(pid)) == self) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return children;
}

}  // namespace

void HandOverChildren() {
    ReapEnded();
    std::string list;
    for (pid_t child : RunningChildren()) {
        list += (list.empty() ? "" : " ") + std::to_string(child);
    }
    if (list.empty()) {
        unsetenv(kChildrenEnv);
    } else {
        setenv(kChildrenEnv, list.c_str(), 1);
    }
}

void TakeOverChildren(HostServer& host) {
    const char* handed = getenv(kChildrenEnv);
    std::string list = handed != nullptr ? handed : "";
    unsetenv(kChildrenEnv);
    // Those that ended before the exec's hand-over was read, then the rest
    // watched: one that ends later is reaped by the host's loop.
    ReapEnded();
    std::istringstream pids(list);
    pid_t child = -1;
    while (pids >> child) {
        if (ParentOf(child) == getpid()) {
            host.WatchChild(child, [](int) {});
        }
    }
}

}  // namespace kv::winsim
