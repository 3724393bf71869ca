/*
 * Tracks and ends a machine's session processes by reading each process's /proc environment for
 * three markers: the machine root, the session number and the logon id. Interactive sessions are
 * recorded as files under root/sessions, one per account, holding "number logonid". Readers take
 * an exclusive flock on sessions/.lock while they scan or remove these records. The host starts a
 * detached guard process that holds the read end of a pipe. When the host's write end closes, the
 * guard kills the session-0 processes of the host's run and then every recorded logon.
 */
#include "session_processes.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <kv/machine_session.h>
#include <kv/winsim_protocol.h>
#include <win32/machine.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kv::winsim {

namespace {

// The value of `name` in a process's environment block; false when absent.
bool EnvironmentValue(const std::string& block, const std::string& name, std::string* value) {
    // The prefix includes '=', so looking up "FOO" does not match an entry "FOOBAR=1".
    const std::string prefix = name + "=";
    // The block holds NUL-separated "NAME=value" entries. A last entry without a trailing NUL runs
    // to the block's end, and at = end + 1 then passes size() and the loop stops.
    for (size_t at = 0; at < block.size();) {
        size_t end = block.find('\0', at);
        end = end == std::string::npos ? block.size() : end;
        if (block.compare(at, prefix.size(), prefix) == 0) {
            *value = block.substr(at + prefix.size(), end - at - prefix.size());
            return true;
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

// Built from the pid, seconds and nanoseconds in hex. For example, pid 4660 at 5 s and 16 ns gives
// "1234.5.10".
std::string NewLogonId() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char id[64];
    snprintf(id, sizeof id, "%x.%llx.%lx", static_cast<unsigned>(getpid()),
             static_cast<unsigned long long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec));
    return id;
}

const std::string& HostRunLogon() {
    // The string is created on the first call and is never destroyed, so every caller in this run
    // gets the same id and the reference stays valid until the process ends.
    static const std::string* logon = new std::string(NewLogonId());
    return *logon;
}

std::vector<pid_t> SessionProcesses(const std::string& root, const SessionLogon& logon) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // This skips non-numeric /proc entries such as "self", partly numeric names, and this
        // process itself.
        if (pid <= 0 || *end != 0 || pid == self) {
            continue;
        }
        // An environ that cannot be read, such as another user's or an exited process's, gives an
        // empty block, which matches nothing.
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/environ", std::ios::binary);
        std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string machine, number, id;
        if (EnvironmentValue(block, KV_MACHINE_ROOT_ENV, &machine) && machine == root &&
            EnvironmentValue(block, KV_SESSION_ENV, &number) && number == logon.session &&
            EnvironmentValue(block, KV_LOGON_ENV, &id) && id == logon.logon) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return found;
}

size_t EndSessionProcesses(const std::string& root, const SessionLogon& logon) {
    size_t ended = 0;
    // A process that was killed stays listed (a zombie keeps its environment
    // until it is reaped) only while its parent has not waited for it; the
    // rounds stop once nothing new is found.
    std::vector<pid_t> killed;
    // Runs at most 200 rounds, about 2 s of 10 ms pauses. A killed zombie stays listed and kill
    // still succeeds on it, so `killed` counts each pid once. A round that finds only
    // already-killed pids ends the loop.
    for (int round = 0; round < 200; ++round) {
        bool fresh = false;
        for (pid_t pid : SessionProcesses(root, logon)) {
            if (kill(pid, SIGKILL) == 0 &&
                std::find(killed.begin(), killed.end(), pid) == killed.end()) {
                killed.push_back(pid);
                fresh = true;
                ++ended;
            }
        }
        if (!fresh) {
            break;
        }
        // The pause lets processes started during this round appear in the next scan.
        usleep(10000);
    }
    return ended;
}

namespace {

// The process's logon as its environment names it; false outside `root`.
bool LogonOf(const std::string& root, pid_t pid, SessionLogon* logon) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string machine;
    return EnvironmentValue(block, KV_MACHINE_ROOT_ENV, &machine) && machine == root &&
           EnvironmentValue(block, KV_SESSION_ENV, &logon->session) &&
           EnvironmentValue(block, KV_LOGON_ENV, &logon->logon);
}

// The session records (sessions/<account>: number and logon id), under their lock.
class LockedRecords {
public:
    explicit LockedRecords(const std::string& root) : folder_(root + "/sessions") {
        // The file is opened without O_CREAT. When sessions/.lock is missing, lock_ stays -1 and
        // ForEach does nothing. The exclusive lock lasts until the destructor closes the
        // descriptor.
        lock_ = open((folder_ + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (lock_ >= 0) {
            flock(lock_, LOCK_EX);
        }
    }
    ~LockedRecords() {
        if (lock_ >= 0) {
            close(lock_);
        }
    }
    LockedRecords(const LockedRecords&) = delete;
    LockedRecords& operator=(const LockedRecords&) = delete;

    // Calls `each(account file name, record path, logon)` for every record.
    template <typename Each>
    void ForEach(Each each) const {
        if (lock_ < 0) {
            return;  // no logon was ever made
        }
        DIR* dir = opendir(folder_.c_str());
        if (dir == nullptr) {
            return;
        }
        while (dirent* e = readdir(dir)) {
            SessionLogon recorded;
            const std::string record = folder_ + "/" + e->d_name;
            std::ifstream file(record);
            // This skips ".", ".." and ".lock". A record counts only if its file yields two
            // whitespace-separated tokens.
            if (e->d_name[0] != '.' && (file >> recorded.session >> recorded.logon)) {
                each(std::string(e->d_name), record, recorded);
            }
        }
        closedir(dir);
    }

private:
    std::string folder_;
    int lock_ = -1;
};

// The uid of the Linux user that plays the account; false when none does.
bool AccountUid(const std::string& account, uid_t* uid) {
    char user[256];
    // The account is first mapped to a Linux user name, then that name to its passwd entry. Either
    // lookup failing gives false.
    const passwd* pw =
        KvMachineAccountUser(account.c_str(), user, sizeof user) == 0 ? getpwnam(user) : nullptr;
    if (pw == nullptr) {
        return false;
    }
    *uid = pw->pw_uid;
    return true;
}

}  // namespace

bool CallerSession(const std::string& root, pid_t caller, SessionLogon* logon, uid_t* account) {
    SessionLogon named;
    struct stat process {};
    // A process is rejected if it names no session or session 0, or if it has ended before its
    // owner uid can be read from /proc/<pid>.
    if (!LogonOf(root, caller, &named) || named.session == "0" ||
        stat(("/proc/" + std::to_string(caller)).c_str(), &process) != 0) {
        return false;
    }
    bool found = false;
    LockedRecords records(root);
    records.ForEach([&](const std::string& name, const std::string&, const SessionLogon& r) {
        uid_t uid = 0;
        // Only the account's own process (or LocalSystem's) names its session.
        if (r.session == named.session && r.logon == named.logon && AccountUid(name, &uid) &&
            (uid == process.st_uid || process.st_uid == 0)) {
            *logon = r;
            *account = uid;
            found = true;
        }
    });
    return found;
}

bool AccountSession(const std::string& root, const std::string& account, SessionLogon* logon,
                    uid_t* user) {
    // Record file names are compared with the ASCII-lowercased account, so "Admin" finds
    // sessions/admin.
    std::string lower = account;
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    bool found = false;
    LockedRecords records(root);
    records.ForEach([&](const std::string& name, const std::string&, const SessionLogon& r) {
        if (name == lower && AccountUid(name, user)) {
            *logon = r;
            found = true;
        }
    });
    return found;
}

uint32_t ProcessSessionNumber(const std::string& root, pid_t pid) {
    SessionLogon named;
    if (!LogonOf(root, pid, &named)) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long number = strtoul(named.session.c_str(), &end, 10);
    // An empty, non-numeric or trailing-text value, or one above UINT32_MAX, gives 0, the same as
    // session 0.
    return end != named.session.c_str() && *end == 0 && number <= UINT32_MAX
               ? static_cast<uint32_t>(number)
               : 0;
}

bool InSession(const std::string& root, pid_t pid, const SessionLogon& logon) {
    SessionLogon named;
    return LogonOf(root, pid, &named) && named.session == logon.session &&
           named.logon == logon.logon;
}

bool EndSession(const std::string& root, const SessionLogon& logon) {
    bool found = false;
    {
        LockedRecords records(root);
        records.ForEach([&](const std::string&, const std::string& path, const SessionLogon& r) {
            if (r.session == logon.session && r.logon == logon.logon) {
                // The record is removed during the scan. Its processes are ended after the lock is
                // gone.
                unlink(path.c_str());
                found = true;
            }
        });
    }
    if (found) {
        EndSessionProcesses(root, logon);
    }
    return found;
}

void EndAllLogons(const std::string& root) {
    const std::string folder = root + "/sessions";
    // This uses the same lock file as LockedRecords but works directly, because every record is
    // unlinked here, including unparsable ones that ForEach would skip.
    int lock = open((folder + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) {
        return;  // no logon was ever made
    }
    flock(lock, LOCK_EX);
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            const std::string record = folder + "/" + e->d_name;
            SessionLogon logon;
            std::ifstream in(record);
            if (in >> logon.session >> logon.logon) {
                EndSessionProcesses(root, logon);
            }
            // The record goes even when it could not be parsed, so no sessions remain afterwards.
            unlink(record.c_str());
        }
        closedir(dir);
    }
    close(lock);
}

std::vector<std::string> ServiceEnvironment(char** hostEnvironment, const std::string& logon) {
    std::vector<std::string> env;
    // Inherited session markers and DISPLAY are dropped and then set to session 0's values. Each
    // entry carries '=', so only exact names match.
    const char* dropped[] = {KV_SESSION_ENV "=", KV_LOGON_ENV "=", KV_DESKTOP_ENV "=",
                             KV_SHOW_WINDOW_ENV "=", "DISPLAY="};
    for (char** e = hostEnvironment; *e != nullptr; ++e) {
        bool drop = false;
        for (const char* d : dropped) {
            drop = drop || strncmp(*e, d, strlen(d)) == 0;
        }
        if (!drop) {
            env.push_back(*e);
        }
    }
    env.push_back(KV_SESSION_ENV "=0");
    env.push_back(KV_LOGON_ENV "=" + logon);
    env.push_back(KV_DESKTOP_ENV "=" KV_SERVICE_DESKTOP);
    const char* display = KvMachineSetting("Display", "Session0");
    if (display != nullptr && display[0] != 0) {
        // DISPLAY is added only when machine.ini gives a non-empty Session0 display. Otherwise
        // services get none.
        env.push_back(std::string("DISPLAY=") + display);
    }
    return env;
}

bool StartServiceGuard(const std::string& root, const std::string& logon) {
    int link[2];
    // Both ends are close-on-exec. The guard gets the read end as stdin through dup2, whose new
    // descriptor is not close-on-exec.
    if (pipe2(link, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t starter = fork();
    // Double fork: the starter exits at once, so the guard is no child of the host. setsid puts
    // the guard in its own session, away from the host's process group.
    if (starter == 0) {
        // The guard is no child of the host (the host reaps only what it
        // started) and outlives it: started by a child that ends at once.
        if (fork() == 0) {
            setsid();
            if (dup2(link[0], STDIN_FILENO) == STDIN_FILENO) {
                execl("/proc/self/exe", "winsim", "session-guard", root.c_str(), logon.c_str(),
                      static_cast<char*>(nullptr));
            }
            // This is reached only if dup2 or execl fails.
            _exit(127);
        }
        _exit(0);
    }
    // The host keeps only the write end. It never writes to it; its closing when the host ends is
    // the signal.
    close(link[0]);
    if (starter < 0) {
        close(link[1]);
        return false;
    }
    // Reaping the starter leaves no zombie. waitpid is retried when a signal interrupts it.
    while (waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The write end stays open in this process alone (close-on-exec: a reboot,
    // which starts the host again, ends the old run's guard too).
    return true;
}

int RunServiceGuard(const std::string& root, const std::string& logon) {
    // SIGTERM and SIGINT are ignored, so such signals do not stop the guard before its cleanup
    // runs. SIGKILL cannot be ignored.
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    char byte;
    for (;;) {
        // read returns 0 only once every write end is closed, which means the host has ended.
        // Stray bytes are read and ignored.
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the host has ended
        }
    }
    // The services' session-0 processes of this run go first, then every interactive logon and its
    // record.
    EndSessionProcesses(root, SessionLogon{"0", logon});
    EndAllLogons(root);
    return 0;
}

}  // namespace kv::winsim
