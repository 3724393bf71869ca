// Processes: start (posix_spawn; fork and exec to change the user), handle inheritance, exit codes,
// termination.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/process.h>
#include <win32/wtext.h>

#include <map>
#include <vector>

#include "internal/command_line.h"
#include "internal/file_object.h"
#include "internal/machine_zone.h"
#include "internal/paths.h"
#include "internal/process_object.h"
#include "internal/process_start.h"
#include "internal/sessions.h"
#include "internal/system_folders.h"

extern char** environ;

namespace kvw {

namespace {

// A Windows process never sees SIGPIPE: a write to a pipe without a reader
// fails with ERROR_BROKEN_PIPE instead. Children get the default back.
__attribute__((constructor)) void IgnoreBrokenPipeSignal() {
    signal(SIGPIPE, SIG_IGN);
}

// Returns a descriptor that refers to this one process, or -1 with errno set. Polling it and
// sending signals through it keep working on the same process even if its pid number is later
// reused.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Children of this process by pid, so that every handle of one child shares
// one object (only one of them may reap it).
std::map<pid_t, std::weak_ptr<ProcessObject>>& Children() {
    // The map is allocated once and never freed, so it stays usable while other statics are
    // destroyed. Its entries are weak, so the map never keeps a process object alive, and a lookup
    // after the last handle has closed yields null. Every access in this file holds WaitLock.
    static auto* children = new std::map<pid_t, std::weak_ptr<ProcessObject>>;
    return *children;
}
// Ended children whose handles were closed before anyone reaped them.
std::vector<pid_t>& Orphans() {
    // The ProcessObject destructor fills this list under WaitLock, and ReapOrphans empties it.
    static auto* orphans = new std::vector<pid_t>;
    return *orphans;
}

// Called with WaitLock held, before each spawn. A non-blocking waitid that returns 0 with si_pid
// still 0 means the child is still running, so its pid stays in the list. A reap, or any error
// such as ECHILD, drops the pid. Ended orphans therefore do not stay zombies beyond the next
// process start.
void ReapOrphans() {
    auto& orphans = Orphans();
    for (auto it = orphans.begin(); it != orphans.end();) {
        // The zeroed si_pid is how a running child is recognized, because WNOHANG with no state
        // change leaves si_pid at 0.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(*it), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid == 0) {
            ++it;
        } else {
            it = orphans.erase(it);
        }
    }
}

// Maps a waitid result to a Windows exit code. On a normal exit si_status is the exit value, so
// exit(2) gives 2. Otherwise si_status holds the signal number. A SIGKILL sent by TerminateProcess
// reports the code given to that call. Without such a request, SIGSEGV and SIGBUS give the
// access-violation code, SIGABRT gives 3, and any other signal gives 1.
DWORD ExitCodeOf(const siginfo_t& info, const ProcessObject& p) {
    if (info.si_code == CLD_EXITED) {
        return static_cast<DWORD>(info.si_status);
    }
    if (p.terminateRequested) {
        return p.terminateCode;
    }
    switch (info.si_status) {
        case SIGSEGV:
        case SIGBUS:
            return 0xC0000005u;  // access violation
        case SIGABRT:
            return 3u;  // abort()
        default:
            return 1u;  // ended from outside, as by TerminateProcess(h, 1)
    }
}

// Reads a Windows environment block, a run of zero-terminated strings ended by an empty one. For
// example "A=1\0B=2\0\0" yields two entries. Wide blocks are converted to UTF-8. The walk stops at
// the first empty string, so a block that begins with a zero gives no entries.
std::vector<std::string> EnvironmentFromBlock(LPVOID block, bool unicode) {
    std::vector<std::string> env;
    if (unicode) {
        const WCHAR* p = static_cast<const WCHAR*>(block);
        while (*p != 0) {
            size_t n = KvWcsLen(p);
            env.push_back(kv::ToUtf8(std::u16string_view(p, n)));
            p += n + 1;
        }
    } else {
        const char* p = static_cast<const char*>(block);
        while (*p != 0) {
            size_t n = strlen(p);
            env.emplace_back(p, n);
            p += n + 1;
        }
    }
    // A program of the machine stays on its machine and in its time zone.
    const char* root = getenv("KV_MACHINE_ROOT");
    // This only runs for a caller-supplied block. Every TZ entry is replaced by the machine's
    // zone. KV_MACHINE_ROOT is added only when the block lacks it; an entry already in the block
    // is kept unchanged.
    if (root != nullptr) {
        std::string zone = MachineZoneTz();
        bool has = false;
        for (auto& e : env) {
            // rfind with position 0 only tests whether the string starts with the prefix.
            has = has || e.rfind("KV_MACHINE_ROOT=", 0) == 0;
            if (e.rfind("TZ=", 0) == 0) {
                e = "TZ=" + zone;
                // Clearing zone records that a TZ entry was present, so the check after the loop
                // does not append a second one.
                zone.clear();
            }
        }
        if (!has) {
            env.push_back(std::string("KV_MACHINE_ROOT=") + root);
        }
        if (!zone.empty()) {
            env.push_back("TZ=" + zone);
        }
    }
    return env;
}

}  // namespace

// This runs when the last shared owner lets go, since Children holds only weak references. A child
// not yet seen to end can no longer be reaped through this object, so its pid is queued for
// ReapOrphans. Objects with child unset are never queued, because this process cannot wait on
// them.
ProcessObject::~ProcessObject() {
    if (child && !ended) {
        std::lock_guard<std::mutex> lock(WaitLock());
        Orphans().push_back(pid);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
}

// Once ended is set it stays set, and exitCode no longer changes. A zero-timeout poll tests
// whether the pidfd is readable, which it becomes when the process exits. The argument is unused.
// Callers in this file hold WaitLock.
bool ProcessObject::IsSignaled(DWORD) {
    if (ended) {
        return true;
    }
    pollfd pfd{pidfd, POLLIN, 0};
    // The pollfd is filled before the check, but poll only runs for a valid pidfd. An object whose
    // pidfd could not be opened never reports itself ended here.
    if (pidfd < 0 || poll(&pfd, 1, 0) != 1) {
        return false;
    }
    if (child) {
        siginfo_t info{};
        // Waiting through the pidfd with WNOHANG reaps exactly this child. Only one caller can
        // collect the status, which is why Children keeps a single object per pid.
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                   WEXITED | WNOHANG) != 0 ||
            info.si_pid == 0) {
            return false;
        }
        exitCode = ExitCodeOf(info, *this);
    } else {
        // A process that is not a child cannot be waited on, so its status is unknown. It reports
        // the TerminateProcess code if this process killed it, otherwise 0.
        exitCode = terminateRequested ? terminateCode : 0;
    }
    ended = true;
    return true;
}

// A single object for this process, allocated once and never freed. GetExitCodeProcess answers the
// current-process pseudo handle itself and does not use this object.
std::shared_ptr<KernelObject> CurrentProcessObject() {
    static auto* self = new std::shared_ptr<ProcessObject>(
        std::make_shared<ProcessObject>(getpid(), PidfdOpen(getpid()), false));
    return *self;
}

// Gives -1 for null, invalid or non-file handles. For standard handles, StartProcess then opens
// /dev/null in their place.
int DescriptorOf(HANDLE handle) {
    auto file = LookupAs<FileObject>(handle, Kind::File);
    return file ? file->fd : -1;
}

// How a child starts: descriptors to copy, its folder, and (when asUser) the
// user, group and groups it runs as.
struct SpawnPlan {
    // When from equals to, the descriptor is kept open across exec by clearing its close-on-exec
    // flag, not by copying it.
    std::vector<std::pair<int, int>> dups;  // from, to
    // An empty folder leaves the child in the parent's current directory.
    std::string folder;
    bool asUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // These are applied in the order groups, gid, uid, because once setuid drops privilege the
    // other two calls would fail.
    std::vector<gid_t> groups;
};

// posix_spawn, or fork and exec when the child changes user (groups, gid, uid
// before exec; a failed exec is reported here through a pipe). 0 or an errno.
int Spawn(const SpawnPlan& plan, pid_t* pid, const std::string& program, char* const* argv,
          char* const* envp) {
    if (!plan.asUser) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const auto& [from, to] : plan.dups) {
            // When from equals to, adddup2 clears FD_CLOEXEC as POSIX now specifies, which matches
            // the fork path below.
            posix_spawn_file_actions_adddup2(&actions, from, to);
        }
        if (!plan.folder.empty()) {
            // This chdir runs after the dup actions, in the order the actions were added.
            posix_spawn_file_actions_addchdir_np(&actions, plan.folder.c_str());
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // Signals ignored in the parent stay ignored across exec, so the SIGPIPE that is ignored
        // at load time must be reset to default explicitly.
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        // An empty mask stops the child from inheriting signals blocked in the calling thread.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // posix_spawn returns the error number itself rather than -1 with errno set.
        int rc = posix_spawn(pid, program.c_str(), &actions, &attr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    // The report pipe is close-on-exec. A successful execve closes the child's write end, and the
    // parent's read sees end of file. A failure writes the errno as an int before _exit.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        for (const auto& [from, to] : plan.dups) {
            if (from == to) {
                int flags = fcntl(from, F_GETFD);
                // dup2 with equal descriptors changes nothing and leaves FD_CLOEXEC set, so the
                // flag is cleared directly.
                fcntl(from, F_SETFD, flags & ~FD_CLOEXEC);
            } else {
                // The copy made by dup2 does not have FD_CLOEXEC set, so it survives exec.
                dup2(from, to);
            }
        }
        int e = 0;
        if (!plan.folder.empty() && chdir(plan.folder.c_str()) != 0) {
            e = errno;
        } else if (setgroups(plan.groups.size(), plan.groups.data()) != 0 ||
                   setgid(plan.gid) != 0 || setuid(plan.uid) != 0) {
            e = errno;
        } else {
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(program.c_str(), argv, envp);
            e = errno;
        }
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        // The parent reaps this child on a failure report, so the 127 never appears as an exit
        // code. The caller gets the errno that was written.
        _exit(127);
    }
    // The parent must close its own write end first; otherwise the read would never see end of
    // file after a successful exec.
    close(report[1]);
    int e = 0;
    ssize_t n;
    do {
        n = read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A full int means setup or exec failed in the child. It has already exited, so it is reaped
    // here to avoid a zombie, and *pid stays unset.
    if (n == static_cast<ssize_t>(sizeof e)) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return e;
    }
    *pid = child;
    return 0;
}

BOOL StartProcess(LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles,
                  DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                  LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInfo,
                  const TokenObject* user) {
    if ((applicationName == nullptr && commandLine == nullptr) || processInfo == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // When applicationName is given, the command line still becomes argv; only the program to run
    // comes from applicationName.
    std::u16string line = commandLine ? std::u16string(commandLine) : std::u16string();
    std::vector<std::u16string> args = SplitCommandLine(line);
    std::u16string programName = applicationName ? std::u16string(applicationName)
                                 : args.empty()  ? std::u16string()
                                                 : args[0];
    // With no command line, argv holds only the program name. For example, applicationName
    // "tool.exe" with a null commandLine gives argv ["tool.exe"].
    if (args.empty()) {
        args.push_back(programName);
    }
    DWORD error = 0;
    std::string program = FindProgram(programName, &error);
    if (program.empty()) {
        return Fail(error, FALSE);
    }

    std::vector<std::string> argStrings;
    for (const auto& a : args) {
        argStrings.push_back(kv::ToUtf8(a));
    }
    // argv points into argStrings, which must not change size afterwards or the pointers would
    // dangle.
    std::vector<char*> argv;
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (environment != nullptr) {
        envStrings =
            EnvironmentFromBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    } else {
        // Without a block the child gets this process's environment as it is; the KV_MACHINE_ROOT
        // and TZ adjustment applies only to supplied blocks.
        for (char** e = environ; *e != nullptr; ++e) {
            envStrings.emplace_back(*e);
        }
    }
    // The child stays in the caller's session, on the desktop asked for.
    ApplySessionEnvironment(envStrings, startupInfo, user != nullptr && user->logon);
    // envp is built only after ApplySessionEnvironment, because changes to envStrings would
    // invalidate pointers taken earlier.
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    SpawnPlan plan;
    std::vector<int> temporaries;
    // This closes only the parent's temporary copies of the standard handles. It runs on every
    // exit path after they are made, including success, once the child holds its own copies.
    auto cleanup = [&]() {
        for (int fd : temporaries) {
            close(fd);
        }
    };

    // Inheritable handles stay open in the child when it inherits handles;
    // every other descriptor is close-on-exec and so closed in it.
    if (inheritHandles) {
        // Descriptors 0 to 2 are skipped. The child either keeps the parent's own or gets the
        // standard handles set below.
        for (const auto& [handle, entry] : SnapshotHandles()) {
            if (entry.inherit && entry.object->kind == Kind::File) {
                int fd = std::static_pointer_cast<FileObject>(entry.object)->fd;
                if (fd > 2) {
                    plan.dups.emplace_back(fd, fd);
                }
            }
        }
    }
    if (startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
        HANDLE std[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
        for (int i = 0; i < 3; ++i) {
            int fd = DescriptorOf(std[i]);
            // The copies land at descriptor 10 or above, so dup2 onto 0 to 2 never overwrites a
            // source that is still to be copied. For example, if hStdInput is fd 1 and hStdOutput
            // is fd 0, dup2(1,0) followed by dup2(0,1) would lose the original fd 0.
            int copy =
                fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : open("/dev/null", O_RDWR | O_CLOEXEC);
            if (copy < 0) {
                cleanup();
                return Fail(ErrorFromErrno(errno), FALSE);
            }
            temporaries.push_back(copy);
        }
        for (int i = 0; i < 3; ++i) {
            // The standard-handle dups come after the inherited ones, so they always take slots 0
            // to 2.
            plan.dups.emplace_back(temporaries[static_cast<size_t>(i)], i);
        }
    }
    std::string folder;
    if (currentDirectory != nullptr) {
        struct stat st;
        // The folder is checked before spawning, so a bad directory fails with ERROR_DIRECTORY
        // rather than a spawn error.
        if (!NativePath(currentDirectory, folder) || stat(folder.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            cleanup();
            return Fail(ERROR_DIRECTORY, FALSE);
        }
        plan.folder = folder;
    }
    // A token without logon is ignored, and the child runs as the caller.
    if (user != nullptr && user->logon) {
        plan.asUser = true;
        plan.uid = user->uid;
        plan.gid = user->gid;
        plan.groups.assign(user->groups.begin(), user->groups.end());
    }

    pid_t pid = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        ReapOrphans();
        // WaitLock is held across both the orphan reaping and the spawn.
        rc = Spawn(plan, &pid, program, argv.data(), envp.data());
    }
    cleanup();
    if (rc != 0) {
        return Fail(rc == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(rc), FALSE);
    }
    // If pidfd_open fails, the descriptor is -1 and the object never reports the child as ended.
    int pidfd = PidfdOpen(pid);
    auto object = std::make_shared<ProcessObject>(pid, pidfd, true);
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        // Registering the object here makes OpenProcess hand out this same object for the pid
        // instead of building a second waiter.
        Children()[pid] = object;
    }
    // The process and thread handles share one object, and the thread id equals the pid. Waiting
    // on either handle waits for the process. Neither handle is inheritable.
    processInfo->hProcess = InsertHandle(object, PROCESS_ALL_ACCESS, false);
    processInfo->hThread = InsertHandle(object, PROCESS_ALL_ACCESS, false);
    processInfo->dwProcessId = static_cast<DWORD>(pid);
    processInfo->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

}  // namespace kvw

using namespace kvw;

extern "C" {

// A null or too-small buffer returns the needed size including the terminator; success returns the
// length without it. For a 10-character path, size 10 returns 11, and size 11 copies 11 units and
// returns 10.
DWORD KvGetInstalledProgramPathW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (name == nullptr || name[0] == 0) {
        return Fail(ERROR_INVALID_PARAMETER, 0u);
    }
    DWORD error = 0;
    const std::string program = FindProgram(name, &error, ProgramSearch::kInstalledOnly);
    if (program.empty()) {
        return Fail(error, 0u);
    }
    const std::u16string wide = kv::ToUtf16(program);
    if (buffer == nullptr || wide.size() + 1 > size) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(wide.size());
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInfo) {
    return StartProcess(applicationName, commandLine, inheritHandles, creationFlags, environment,
                        currentDirectory, startupInfo, processInfo, nullptr);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (process == CurrentProcessPseudoHandle()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto object = LookupAs<ProcessObject>(process, Kind::Process);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    // IsSignaled is called first so a process that has just ended gets its exit code stored.
    // WaitLock keeps that reap from racing another waiter.
    object->IsSignaled(0);
    *exitCode = object->exitCode;
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    if (process == CurrentProcessPseudoHandle()) {
        // All stdio buffers are flushed first, because _exit skips atexit handlers and stream
        // flushing.
        fflush(nullptr);
        _exit(static_cast<int>(exitCode));
    }
    DWORD access = 0;
    auto object = LookupAs<ProcessObject>(process, Kind::Process, &access);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if ((access & PROCESS_TERMINATE) == 0) {
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    }
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        if (object->IsSignaled(0)) {
            return Fail(ERROR_ACCESS_DENIED, FALSE);  // already ended
        }
        // These are set before the kill, so the SIGKILL ending is later reported with this code
        // instead of 1. They are set under the same lock as the check that the process has not
        // already ended.
        object->terminateRequested = true;
        object->terminateCode = exitCode;
        if (syscall(SYS_pidfd_send_signal, object->pidfd, SIGKILL, nullptr, 0) != 0) {
            return Fail(ErrorFromErrno(errno), FALSE);
        }
    }
    return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
    std::shared_ptr<ProcessObject> object;
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        // A child already registered reuses its shared object, so only one object ever reaps it.
        // Any other pid gets a new object and pidfd on each call.
        auto it = Children().find(static_cast<pid_t>(processId));
        if (it != Children().end()) {
            object = it->second.lock();
        }
    }
    if (!object) {
        if (processId == 0) {
            // Pid 0 is the idle entry that EnumProcesses lists and cannot be opened.
            return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
        }
        int fd = PidfdOpen(static_cast<pid_t>(processId));
        if (fd < 0) {
            return Fail(errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno),
                        static_cast<HANDLE>(nullptr));
        }
        object = std::make_shared<ProcessObject>(static_cast<pid_t>(processId), fd, false);
    }
    return InsertHandle(object, access, inherit != 0);
}

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
    if (processIds == nullptr || bytesReturned == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The list always starts with 0; every pid found after it is non-zero.
    std::vector<DWORD> ids{0};  // the idle process, always listed
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != 0 || pid == 0) {
            continue;
        }
        // An ended process that its parent has not yet reaped is gone.
        char path[64];
        snprintf(path, sizeof(path), "/proc/%lu/stat", pid);
        FILE* f = fopen(path, "re");
        if (f == nullptr) {
            continue;
        }
        // Reading at most 511 bytes into a zeroed buffer keeps the text terminated for strrchr.
        char stat[512] = {};
        size_t n = fread(stat, 1, sizeof(stat) - 1, f);
        fclose(f);
        // The process name in parentheses may itself contain ')', so the last one is used. The
        // character after it is a space, and the one after that is the state letter, where Z and X
        // mark a zombie or dead process.
        const char* close = strrchr(stat, ')');
        if (n == 0 || close == nullptr || close[1] == 0 || close[2] == 'Z' || close[2] == 'X') {
            continue;
        }
        ids.push_back(static_cast<DWORD>(pid));
    }
    closedir(d);
    DWORD fit = bytes / sizeof(DWORD);
    // The result is cut to whole entries that fit. For example, bytes 10 fits 2 ids and reports 8
    // bytes returned.
    DWORD count = ids.size() < fit ? static_cast<DWORD>(ids.size()) : fit;
    memcpy(processIds, ids.data(), count * sizeof(DWORD));
    *bytesReturned = count * sizeof(DWORD);
    return TRUE;
}

DWORD GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}

HANDLE GetCurrentProcess(void) {
    return CurrentProcessPseudoHandle();
}

DWORD GetProcessId(HANDLE process) {
    if (process == CurrentProcessPseudoHandle()) {
        return static_cast<DWORD>(getpid());
    }
    auto object = LookupAs<ProcessObject>(process, Kind::Process);
    return object ? static_cast<DWORD>(object->pid) : Fail(ERROR_INVALID_HANDLE, 0u);
}

void ExitProcess(UINT exitCode) {
    exit(static_cast<int>(exitCode));
}

HANDLE GetStdHandle(DWORD which) {
    static HANDLE handles[3] = {nullptr, nullptr, nullptr};
    static std::mutex lock;
    int index = which == STD_INPUT_HANDLE    ? 0
                : which == STD_OUTPUT_HANDLE ? 1
                : which == STD_ERROR_HANDLE  ? 2
                                             : -1;
    if (index < 0) {
        return Fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
    }
    std::lock_guard<std::mutex> guard(lock);
    HandleEntry e;
    // The cached handle is rebuilt when it was never made or no longer looks up, for example after
    // CloseHandle. The new file object wraps descriptor 0, 1 or 2 directly and is inheritable.
    if (handles[index] == nullptr || !LookupHandle(handles[index], e)) {
        auto file = std::make_shared<FileObject>(index, false);
        struct stat st;
        // Pipes, sockets and terminals return what is there on a read.
        file->isPipe = fstat(index, &st) == 0 && !S_ISREG(st.st_mode);
        handles[index] = InsertHandle(file, GENERIC_READ | GENERIC_WRITE, true);
    }
    return handles[index];
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    const char* value = getenv(kv::ToUtf8(name).c_str());
    // Every Windows process sees %SystemRoot%, the machine's Windows folder.
    std::string systemRoot;
    // The fallback applies only when SystemRoot is unset, matching the name without regard to
    // case. An empty Windows folder still counts as not found.
    if (value == nullptr && name != nullptr && KvWcsICmp(name, u"SystemRoot") == 0) {
        systemRoot = WindowsFolder();
        value = systemRoot.empty() ? nullptr : systemRoot.c_str();
    }
    if (value == nullptr) {
        return Fail(ERROR_ENVVAR_NOT_FOUND, 0u);
    }
    std::u16string wide = kv::ToUtf16(value);
    // Same size convention as KvGetInstalledProgramPathW: the needed size including the
    // terminator, or the copied length without it.
    if (buffer == nullptr || wide.size() + 1 > size) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(wide.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    std::string n = kv::ToUtf8(name);
    // A null value removes the variable.
    int rc =
        value == nullptr ? unsetenv(n.c_str()) : setenv(n.c_str(), kv::ToUtf8(value).c_str(), 1);
    return rc == 0 ? TRUE : Fail(ErrorFromErrno(errno), FALSE);
}

LPWSTR GetCommandLineW(void) {
    // Built once, on first call. /proc/self/cmdline holds the arguments, each ending in a zero
    // byte. Each is quoted and joined with spaces. After the last terminator, i equals the size,
    // so no empty trailing argument is added. For example, "a\0b c\0" gives a and the quoted form
    // of "b c".
    static std::u16string* line = [] {
        auto* l = new std::u16string;
        FILE* f = fopen("/proc/self/cmdline", "re");
        if (f == nullptr) {
            return l;
        }
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            all.append(buf, n);
        }
        fclose(f);
        size_t i = 0;
        while (i < all.size()) {
            size_t j = all.find('\0', i);
            if (j == std::string::npos) {
                j = all.size();
            }
            if (!l->empty()) {
                *l += u' ';
            }
            *l += QuoteArgument(kv::ToUtf16(all.substr(i, j - i)));
            i = j + 1;
        }
        return l;
    }();
    return line->data();
}

}  // extern "C"
