/*
 * Starts and tracks the child processes of the simulated machine: service processes and recovery
 * commands. SplitCommandLine breaks a UTF-16 command line into arguments. Spawn resolves the first
 * argument to a program and execs it in a forked child. StartServiceProcess and RunCommand then
 * put the new pid into services_ or commands_ through Watch. When a watcher callback is set, ends
 * arrive through Ended; otherwise Reap polls with waitpid, and in both cases only service ends
 * reach scm_->ProcessExited.
 */
#include <winsim_machine/process_service_host.h>

#include <errno.h>
#include <kv/win_errors.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/wtext.h>

namespace kv::machine {

// Splits by the usual Windows quoting rules: blanks separate arguments outside quotes, a quote
// toggles quoting, and backslashes are literal unless they run up to a quote. For example, a b "c
// d" gives three arguments, and an empty or blank-only line gives none.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        std::u16string argument;
        bool quoted = false;
        // While quoted, blanks stay inside the argument, so a lone "" still yields one empty
        // argument.
        while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            // Before a quote, each pair of backslashes becomes one backslash and an odd one
            // escapes the quote: three backslashes then a quote give one backslash and a literal
            // quote.
            if (i < line.size() && line[i] == u'"') {
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument += u'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    argument += u'"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            // Backslashes not followed by a quote are kept as they are; a blank outside quotes is
            // left for the outer loop, which ends the argument there.
            argument.append(backslashes, u'\\');
            if (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
                argument += line[i++];
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

ProcessServiceHost::ProcessServiceHost(ProgramResolver resolver,
                                       std::vector<std::string> environment, NoteSink notes)
    : resolver_(std::move(resolver)),
      environment_(std::move(environment)),
      notes_(std::move(notes)) {}

uint32_t ProcessServiceHost::Spawn(std::u16string_view commandLine, pid_t* pid) {
    std::vector<std::u16string> arguments = SplitCommandLine(commandLine);
    if (arguments.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    // The resolver maps the first argument to a host path, and an empty result means no such
    // program. That path, not the typed name, becomes argv[0].
    std::string program = resolver_(arguments[0]);
    if (program.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::string> narrow;
    narrow.push_back(program);
    for (size_t i = 1; i < arguments.size(); ++i) {
        narrow.push_back(ToUtf8(arguments[i]));
    }
    std::vector<char*> argv;
    for (std::string& a : narrow) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment_) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // A process of the machine ends with its host: killing the host is a power
    // cut, and nothing of the machine runs on after it (a service that went on
    // until it noticed the host gone would still write its files). Only calls
    // that are safe between fork and exec run in the child; a failed exec
    // sends its errno back through the pipe, which exec closes otherwise.
    int report[2];
    // O_CLOEXEC makes a successful execve close the write end, so the parent's read sees end of
    // file.
    if (pipe2(report, O_CLOEXEC) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    sigset_t none;
    sigemptyset(&none);
    // Taken before fork so the child can tell whether its parent is still the host once the death
    // signal is set.
    const pid_t host = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The service starts in a process group of its own, away from the host's signals.
        setpgid(0, 0);
        // The blocked-signal mask is inherited across fork and exec, so it is cleared for the new
        // program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int error = ECHILD;
        // If the host died before prctl took effect, the child has been reparented and getppid no
        // longer matches; it then reports ECHILD instead of running.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == host) {
            execve(program.c_str(), argv.data(), envp.data());
            error = errno;
        }
        ssize_t written = write(report[1], &error, sizeof error);
        _exit(written == sizeof error ? 127 : 126);
    }
    // The parent drops its own write end, or the read below would never see end of file.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // Anything short of a full int, end of file included, is taken as a successful exec.
    if (got != sizeof error) {
        *pid = child;  // exec closed the pipe: the program runs
        return ERROR_SUCCESS;
    }
    // The failed child has already written its errno and exited; it is collected here so it does
    // not stay a zombie.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // ENOENT and EACCES map to their Windows codes; every other exec errno is reported as a bad
    // image.
    return error == ENOENT   ? ERROR_FILE_NOT_FOUND
           : error == EACCES ? ERROR_ACCESS_DENIED
                             : ERROR_BAD_EXE_FORMAT;
}

uint32_t ProcessServiceHost::StartServiceProcess(const ServiceConfig& config, pid_t* pid) {
    // Only an empty account or one of the three LocalSystem spellings passes; anything else fails
    // before a process is made.
    if (!config.account.empty() && config.account != u"LocalSystem" &&
        config.account != u".\\LocalSystem" && config.account != u"NT AUTHORITY\\SYSTEM") {
        return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    uint32_t error = Spawn(config.imagePath, pid);
    if (error == ERROR_SUCCESS) {
        Watch(*pid, true);
    }
    return error;
}

uint32_t ProcessServiceHost::RunCommand(const std::u16string& commandLine) {
    pid_t pid = 0;
    uint32_t error = Spawn(commandLine, &pid);
    if (error == ERROR_SUCCESS) {
        Watch(pid, false);
    } else {
        Note(u"The recovery command " + commandLine + u" could not be started: error " +
             ToUtf16(std::to_string(error)));
    }
    return error;
}

// The pid is added before the watcher is asked, so an end reported at once still finds it in the
// set. Without a watcher the pid waits for Reap.
void ProcessServiceHost::Watch(pid_t pid, bool service) {
    (service ? services_ : commands_).insert(pid);
    if (watch_ && !watch_(pid, [this, pid](int status) { Ended(pid, status); })) {
        Note(u"A child process of the host cannot be watched: " + ToUtf16(std::to_string(pid)));
    }
}

// The pid leaves both sets; only a service end is forwarded to the manager, with the status as the
// watcher gave it.
void ProcessServiceHost::Ended(pid_t pid, int status) {
    commands_.erase(pid);
    if (services_.erase(pid) != 0 && scm_ != nullptr) {
        scm_->ProcessExited(pid, status);
    }
}

void ProcessServiceHost::KillProcess(pid_t pid) {
    // Only pids this host started and still tracks are signalled; pid 0 and negatives, which kill
    // would treat as process groups, are refused.
    if (pid > 0 && (services_.count(pid) != 0 || commands_.count(pid) != 0)) {
        ::kill(pid, SIGKILL);
    }
}

void ProcessServiceHost::RequestReboot(const std::u16string& message) {
    reboots_.push_back(message);
}

void ProcessServiceHost::Note(const std::u16string& line) {
    if (notes_) {
        notes_(line);
    }
}

std::vector<std::u16string> ProcessServiceHost::TakeRebootRequests() {
    std::vector<std::u16string> taken;
    // The swap hands the queued messages to the caller and leaves the list empty for new requests.
    taken.swap(reboots_);
    return taken;
}

void ProcessServiceHost::Reap() {
    if (watch_) {
        return;  // the watcher reports the ends
    }
    // Only our own children are waited for, one by one: the host may have others.
    for (auto it = commands_.begin(); it != commands_.end();) {
        int status = 0;
        // A nonzero result, an end or an error, drops the command; zero means it still runs.
        it = ::waitpid(*it, &status, WNOHANG) != 0 ? commands_.erase(it) : std::next(it);
    }
    std::vector<std::pair<pid_t, int>> ended;
    for (auto it = services_.begin(); it != services_.end();) {
        int status = 0;
        pid_t got = ::waitpid(*it, &status, WNOHANG);
        if (got == 0) {
            ++it;
            continue;
        }
        // The exit status, 128 plus the signal number for a signal death (SIGKILL gives 137), or
        // -1 when waitpid failed.
        int code = got < 0               ? -1
                   : WIFEXITED(status)   ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : -1;
        ended.emplace_back(*it, code);
        it = services_.erase(it);
    }
    // The manager is called after the loop, so services_ is no longer being walked while it
    // handles each end.
    for (const auto& [pid, code] : ended) {
        if (scm_ != nullptr) {
            scm_->ProcessExited(pid, code);
        }
    }
}

}  // namespace kv::machine
