/*
 * Opens and ends the log-on sessions of a machine's accounts from the command line, for root only.
 * LogOn enters the machine and refuses an account that already has a session record. It then makes
 * the profile and records a new session number and logon id. Last, it forks a child that becomes
 * the account's user and re-executes this program with "session-start" and the Run key's command
 * lines. LogOff asks the running host first, and only when the host is not ready does it end the
 * session's processes itself. StartSessionPrograms starts a list of command lines as programs with
 * no console.
 */
#include "session_commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <kv/console_fonts.h>
#include <kv/machine_session.h>
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <win32/machine.h>
#include <win32/windows.h>
#include <win32/wtext.h>
#include <winsim_machine/registry_store.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session_processes.h"

extern char** environ;

namespace kv::winsim {

namespace {

// The key under the LocalMachine hive whose string values are started at each log-on.
const char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// ASCII-only fold, so a session record's file name is the same whatever case the account is typed
// in.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return text;
}

// The machine named by `folder`, made this process's machine.
bool EnterMachine(const char* folder, std::string& root) {
    char resolved[4096];
    if (realpath(folder, resolved) == nullptr) {
        fprintf(stderr, "winsim: no machine folder %s\n", folder);
        return false;
    }
    root = resolved;
    setenv(KV_MACHINE_ROOT_ENV, root.c_str(), 1);
    for (const char* name : {KV_SESSION_ENV, KV_LOGON_ENV, KV_DESKTOP_ENV, KV_SHOW_WINDOW_ENV}) {
        unsetenv(name);
    }
    KvMachineReload();  // the machine's configuration and time zone (TZ)
    if (getuid() != 0) {
        fprintf(stderr, "winsim: only root opens and ends the machine's sessions\n");
        return false;
    }
    return true;
}

// The sessions of the machine: one record a logged-on account,
// sessions/<account> = "NUMBER LOGON-ID". The caller holds the lock.
class SessionRecords {
public:
    // Makes the folder if it is missing, ignoring errors. It then takes an exclusive flock on
    // .lock that lasts until the destructor closes the descriptor; if .lock cannot be opened, the
    // object works without a lock.
    explicit SessionRecords(const std::string& root) : folder_(root + "/sessions") {
        mkdir(folder_.c_str(), 0755);
        lock_ = open((folder_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) {
            flock(lock_, LOCK_EX);
        }
    }
    ~SessionRecords() {
        if (lock_ >= 0) {
            close(lock_);
        }
    }

    // True only when the record yields two whitespace-separated fields. A missing or unreadable
    // file reads as no session.
    bool Find(const std::string& account, SessionLogon* logon) const {
        std::ifstream in(PathOf(account));
        return static_cast<bool>(in >> logon->session >> logon->logon);
    }

    // The lowest session number no logged-on account has.
    std::string FreeNumber() const {
        std::set<long> used;
        if (DIR* dir = opendir(folder_.c_str())) {
            while (dirent* e = readdir(dir)) {
                SessionLogon logon;
                if (e->d_name[0] != '.' && Find(e->d_name, &logon)) {
                    used.insert(strtol(logon.session.c_str(), nullptr, 10));
                }
            }
            closedir(dir);
        }
        long n = 1;
        while (used.count(n) != 0) {
            ++n;
        }
        return std::to_string(n);
    }

    // Truncates and rewrites the record. The result is the stream's state after flush, so a failed
    // open or write returns false.
    bool Write(const std::string& account, const SessionLogon& logon) const {
        std::ofstream out(PathOf(account), std::ios::trunc);
        out << logon.session << " " << logon.logon << "\n";
        return static_cast<bool>(out.flush());
    }

    void Remove(const std::string& account) const { unlink(PathOf(account).c_str()); }

private:
    std::string PathOf(const std::string& account) const { return folder_ + "/" + Lower(account); }

    std::string folder_;
    int lock_ = -1;
};

// users/<account> with AppData/Roaming, Documents and putty/, the account's own.
bool MakeProfile(const std::string& profile, const passwd* pw) {
    const std::string folders[] = {profile.substr(0, profile.rfind('/')),
                                   profile,
                                   profile + "/AppData",
                                   profile + "/AppData/Roaming",
                                   profile + "/Documents",
                                   profile + "/putty"};
    for (size_t i = 0; i < std::size(folders); ++i) {
        if (mkdir(folders[i].c_str(), i == 0 ? 0755 : 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (i > 0 && chown(folders[i].c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return false;
        }
    }
    return true;
}

// The command lines of HKLM\...\Run, read from the hive the host keeps
// written (every change reaches its file before the call returns).
std::vector<std::string> RunEntries(const std::string& root) {
    std::vector<std::string> lines;
    kv::machine::RegistryStore store(root + "/registry");
    std::vector<kv::machine::RegValue> values;
    if (store.Open() != 0 ||
        store.ListValues(0, kv::machine::RegHive::LocalMachine, kRunKey, &values) != 0) {
        return lines;
    }
    for (const auto& v : values) {
        if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) {
            continue;
        }
        std::u16string text;
        for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
            // UTF-16 little-endian, low byte first; bytes 0x41 0x00 give u'A'. Decoding stops at
            // the first NUL, and an odd trailing byte is ignored.
            char16_t c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
            if (c == 0) {
                break;
            }
            text += c;
        }
        if (!text.empty()) {
            lines.push_back(kv::ToUtf8(text));
        }
    }
    return lines;
}

// The console's fonts in the machine folder (readable by every account),
// written afresh for each log-on; its path, or "" when it cannot be written.
std::string ConsoleFonts(const std::string& root) {
    // Writing to a .new file and renaming it means a reader sees either the old file or the whole
    // new one. Mode 0644 lets the account's programs, which do not run as root, read it. Any
    // failure removes the temporary and returns "".
    const std::string path = root + "/" + kv::kConsoleFontConfigName;
    const std::string temporary = path + ".new";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return "";
    }
    const bool written = fputs(kv::kConsoleFontConfig, file) >= 0;
    if (fclose(file) != 0 || !written || chmod(temporary.c_str(), 0644) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return "";
    }
    return path;
}

// The environment of the account's programs: this one's, with the account's
// profile, the session, the console's display and its fonts (the same
// whoever logs on: a plain shell or the demo).
std::vector<std::string> SessionEnvironment(const passwd* pw, const std::string& account,
                                            const std::string& profile, const SessionLogon& logon,
                                            const std::string& fonts) {
    // Each listed variable is first dropped from the inherited environment and then added back
    // only when its value is non-empty. So a failed font file removes FONTCONFIG_FILE instead of
    // setting it empty.
    const std::vector<std::pair<std::string, std::string>> set = {
        {"HOME", profile},
        {KV_PROFILE_ENV, profile},
        {"APPDATA", profile + "/AppData/Roaming"},
        {"PUTTYDIR", profile + "/putty"},
        {"USER", pw->pw_name},
        {"LOGNAME", pw->pw_name},
        {"USERNAME", account},
        {KV_SESSION_ENV, logon.session},
        {KV_LOGON_ENV, logon.logon},
        {KV_DESKTOP_ENV, KV_INTERACTIVE_DESKTOP},
        {"DISPLAY", KvMachineSetting("Display", "Console")},
        {"FONTCONFIG_FILE", fonts},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : set) {
            // The prefix includes '=', so dropping HOME does not also drop HOMEPATH.
            replaced = replaced || strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
        }
        if (!replaced) {
            env.push_back(*e);
        }
    }
    for (const auto& [name, value] : set) {
        if (!value.empty()) {
            env.push_back(name + "=" + value);
        }
    }
    return env;
}

}  // namespace

// Returns 2 when the folder or the account is missing. It returns 1 for an existing session, a
// profile or record failure, or a program that did not start, and 0 otherwise. records holds the
// sessions lock from the duplicate check through the fork and wait. The lock descriptor is
// close-on-exec, so the re-executed child does not keep it.
int LogOn(const char* folder, const char* account) {
    std::string root;
    if (!EnterMachine(folder, root)) {
        return 2;
    }
    char user[256];
    passwd* pw = nullptr;
    // `user` receives the host user name for the account. getpwnam then gives the uid, gid and
    // name used for the profile's owner and the child's identity.
    if (KvMachineAccountUser(account, user, sizeof user) != 0 || (pw = getpwnam(user)) == nullptr) {
        fprintf(stderr, "winsim: the machine has no account %s\n", account);
        return 2;
    }
    SessionRecords records(root);
    SessionLogon logon;
    if (records.Find(account, &logon)) {
        fprintf(stderr, "winsim: %s is logged on already (session %s)\n", account,
                logon.session.c_str());
        return 1;
    }
    // The profile path uses the account name as typed, while the session record uses its
    // lower-case form.
    const std::string profile = root + "/users/" + account;
    if (!MakeProfile(profile, pw)) {
        fprintf(stderr, "winsim: cannot make the profile %s: %s\n", profile.c_str(),
                strerror(errno));
        return 1;
    }
    // The record is written before any program starts. The session number is printed and the
    // record stays whether or not the programs start.
    logon = SessionLogon{records.FreeNumber(), NewLogonId()};
    if (!records.Write(account, logon)) {
        fprintf(stderr, "winsim: cannot record the session of %s\n", account);
        return 1;
    }
    std::vector<std::string> lines = RunEntries(root);
    std::vector<std::string> env =
        SessionEnvironment(pw, account, profile, logon, ConsoleFonts(root));
    // argv and envp point into `lines` and `env`, which stay alive until the function returns,
    // past the child's execve.
    std::vector<char*> argv = {const_cast<char*>("winsim"), const_cast<char*>("session-start")};
    for (std::string& line : lines) {
        argv.push_back(line.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // Flushed before fork, so the child starts with no buffered stdout of the parent's.
    fflush(stdout);
    const pid_t starter = fork();
    if (starter == 0) {
        // The session's programs belong to no terminal and no caller's group.
        setsid();
        // Groups must be set while still root, before setuid gives that up. Any failure exits with
        // 125 before anything runs, and a failed exec exits with 127.
        if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
            setuid(pw->pw_uid) != 0 || chdir(profile.c_str()) != 0) {
            _exit(125);
        }
        // /proc/self/exe re-runs this same binary however it was invoked.
        execve("/proc/self/exe", argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // waitpid is retried only when a signal interrupts it.
    while (starter > 0 && waitpid(starter, &status, 0) < 0 && errno == EINTR) {
    }
    printf("%s\n", logon.session.c_str());
    if (starter < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "winsim: not every program of the session of %s started\n", account);
        return 1;
    }
    return 0;
}

// Returns 0 when the session ended, 3 on a veto, 1 when the account is not logged on, and 2 for
// other failures. ERROR_NOT_READY is the only status that goes on to end the session here.
int LogOff(const char* folder, const char* account, bool force) {
    std::string root;
    if (!EnterMachine(folder, root)) {
        return 2;
    }
    // The running host asks the session's programs first (a veto keeps the
    // session) and then ends it.
    DWORD status = KvLogOffAccount(account, force ? TRUE : FALSE);
    if (status == ERROR_SUCCESS) {
        return 0;
    }
    if (status == ERROR_CANCELLED) {
        fprintf(stderr, "winsim: a program of the session of %s vetoed the log-off\n", account);
        return 3;
    }
    if (status == ERROR_NO_SUCH_LOGON_SESSION) {
        fprintf(stderr, "winsim: %s is not logged on\n", account);
        return 1;
    }
    if (status != ERROR_NOT_READY) {
        fprintf(stderr, "winsim: the log-off of %s failed: error %u\n", account,
                static_cast<unsigned>(status));
        return 2;
    }
    // No host runs: nothing can be asked, what is left of the session ends.
    SessionRecords records(root);
    SessionLogon logon;
    if (!records.Find(account, &logon)) {
        fprintf(stderr, "winsim: %s is not logged on\n", account);
        return 1;
    }
    EndSessionProcesses(root, logon);
    records.Remove(account);
    return 0;
}

// Goes on after a failed start and returns 1 if any start failed. Each new process's thread and
// process handles are closed at once, since nothing waits on them.
int StartSessionPrograms(int count, char** commandLines) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // CreateProcessW may write into the command-line buffer, so it gets the writable data of a
        // u16string.
        std::u16string line = kv::ToUtf16(commandLines[i]);
        // A program of a session has no console: its standard handles are
        // null, never the streams of whoever ran the logon.
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi)) {
            fprintf(stderr, "winsim: cannot start %s: error %u\n", commandLines[i],
                    static_cast<unsigned>(GetLastError()));
            ++failed;
            continue;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace kv::winsim
