// winsim: the machine host. A machine is a folder (machine.ini, ProgramData,
// the host's socket); `serve` runs the host for it and `exec` runs a program
// inside it as one of its accounts.
#include <errno.h>
#include <grp.h>
#include <kv/machine_session.h>
#include <kv/winsim_protocol.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/machine.h>

#include <string>

#include "child_handover.h"
#include "clock_recorder.h"
#include "facilities.h"
#include "host_lock.h"
#include "host_server.h"
#include "power_commands.h"
#include "password_store.h"

#include "session_processes.h"

#ifdef KV_WINSIM_HAS_MACHINE
#include <machine_commands.h>

#include "host_registry.h"
#include "session_commands.h"
#endif

namespace {

// Printed by main for help (to standard output) and for any command line it does not match (to
// standard error); SetAccount also prints it after an unknown option.
const char kUsage[] =
    "usage: winsim serve MACHINE_FOLDER\n"
    "       winsim exec MACHINE_FOLDER ACCOUNT PROGRAM [ARGUMENT...]\n"
    "       winsim passwd MACHINE_FOLDER ACCOUNT < PASSWORD\n"
    "       winsim account MACHINE_FOLDER ACCOUNT [--service-logon=yes|no]\n"
    "                      [--disabled=yes|no]\n"
    "       winsim logon MACHINE_FOLDER ACCOUNT\n"
    "       winsim logoff MACHINE_FOLDER ACCOUNT [--force]\n"
    "       winsim shutdown|reboot|power-cut MACHINE_FOLDER\n"
    "\n"
    "serve  boots the machine in MACHINE_FOLDER and runs its host in the\n"
    "       foreground: starts the machine clock afresh (never before the last\n"
    "       machine time recorded in clock.last), starts the automatic-start\n"
    "       services, and serves the machine's socket (named objects, registry,\n"
    "       event log, service control manager, shut-down requests). SIGTERM or\n"
    "       SIGINT shuts the machine down in order: every running service that\n"
    "       accepts it gets the shut-down control (and at least 20 s on the machine\n"
    "       clock), the others are ended, then the host exits. A shut-down asked\n"
    "       for by a program ends the host the same way; a reboot starts it again.\n"
    "       One host serves a machine: serve refuses a machine that is served\n"
    "       already (status 2).\n"
    "exec   runs PROGRAM inside the machine as ACCOUNT (\"LocalSystem\" is root;\n"
    "       other accounts are the Linux users named in machine.ini [Accounts]),\n"
    "       with KV_MACHINE_ROOT and the machine's time zone (TZ) set; the exit\n"
    "       status is the program's.\n"
    "passwd sets ACCOUNT's password in the machine's password store (the file\n"
    "       \"passwords\" in MACHINE_FOLDER, readable by root only; crypt(3)\n"
    "       hashes): the first line of standard input, never an argument. The\n"
    "       account's flags stay; a new account has no right to log on as a\n"
    "       service and is enabled. Root only; the host reads the store at each\n"
    "       LogonUser, running or not.\n"
    "account sets ACCOUNT's right to log on as a service (LogonUser with\n"
    "       LOGON32_LOGON_SERVICE) and whether it is disabled. Root only.\n"
    "logon  opens ACCOUNT's interactive session (one per account; prints its\n"
    "       number, 1 and up) and starts the command lines of HKLM\\SOFTWARE\\\n"
    "       Microsoft\\Windows\\CurrentVersion\\Run in it as the account, on\n"
    "       WinSta0\\Default with the console's X display (machine.ini [Display]\n"
    "       Console=; none: no DISPLAY) and the profile users/ACCOUNT in\n"
    "       MACHINE_FOLDER (made, the account's own, with AppData/Roaming,\n"
    "       Documents and putty/) as HOME, USERPROFILE, APPDATA and PUTTYDIR.\n"
    "       Every program they start stays in the session. Root only; exit\n"
    "       status 1 when the account is logged on or an entry cannot start.\n"
    "logoff ends ACCOUNT's session as its own ExitWindowsEx(EWX_LOGOFF) would:\n"
    "       its GUI programs are asked first (WM_QUERYENDSESSION; no answer in\n"
    "       20 s of machine time is consent) and a veto keeps the session (exit\n"
    "       status 3, recorded in lifecycle.log); --force asks without the right\n"
    "       to veto. Then every program of it ends, the log-off is recorded and\n"
    "       the account may log on again. Exit status 1 when the account is not\n"
    "       logged on. Root only. Services run in session 0 (machine.ini\n"
    "       [Display] Session0= is their display), and what they start ends\n"
    "       when the host ends, a power cut included.\n"
    "shutdown shuts the running machine down in order, as SIGTERM to serve does,\n"
    "       and returns once its host has ended.\n"
    "reboot reboots the running machine in order, as a program's\n"
    "       ExitWindowsEx(EWX_REBOOT) does (the caller's account needs the\n"
    "       shut-down privilege), and returns once the machine serves again.\n"
    "power-cut cuts the running machine's power, as SIGKILL to serve does:\n"
    "       nothing is flushed or recorded (its next boot finds the run ended\n"
    "       unexpectedly).\n"
    "       Returns once its host has ended. Each of the three: exit status 1\n"
    "       when the machine is not running or refuses.\n";

// The commands on the stores of a machine folder; the registry commands reach
// a running machine through its host (which keeps the live registry).
const char kMachineUsage[] =
    "\n"
    "create    makes the folder with disks/, ProgramData/, registry/ and eventlog/\n"
    "          and an empty machine.ini; an existing machine is left as it is.\n"
    "add-disk  copies IMAGE into disks/ and adds its [diskN] section to machine.ini.\n"
    "reg get   prints a value, or with no VALUE every value of the key (\"name  TYPE\n"
    "          data\"); KEY starts with HKLM\\ or HKCU\\ (HKCU: the hive of the\n"
    "          account running the tool).\n"
    "reg set   sets a value, creating the key: TYPE REG_SZ, REG_EXPAND_SZ, REG_DWORD\n"
    "          (decimal or 0x hexadecimal) or REG_BINARY (hexadecimal bytes).\n"
    "          While the machine runs, reg get and reg set go through its host:\n"
    "          its programs read the value set, and the host keeps it.\n"
    "eventlog  prints the Application event log as the reader shows it.\n"
    "status    prints the disks, the volumes with their letters, and the installed\n"
    "          services.\n";

// Points at the running facilities only while ServeUntilStopped runs the host's loop; otherwise
// stop signals land in g_stopPending.
kv::winsim::Facilities* g_facilities = nullptr;
// A stop signal that came while the machine was still booting.
volatile sig_atomic_t g_stopPending = 0;

// Only sets the flag or calls StopSignal; nothing here allocates or takes a lock.
void OnStopSignal(int) {
    if (g_facilities == nullptr) {
        g_stopPending = 1;
    } else {
        g_facilities->StopSignal();
    }
}

// realpath needs the path to exist; on failure the result is empty and errno tells why, which the
// callers print.
std::string Absolute(const char* path) {
    char resolved[4096];
    if (realpath(path, resolved) == nullptr) {
        return "";
    }
    return resolved;
}

// The descriptor of the host lock a rebooting host hands to its next run.
const char kHostLockFdEnv[] = "KV_WINSIM_HOST_LOCK_FD";

// One host per machine: the lock is taken before anything of the machine is
// touched (its socket, its clock, its services), and a rebooting host keeps
// it across the restart of its program.
bool LockMachine(const std::string& root, kv::winsim::HostLock& lock) {
    // A rebooting run passes the lock's descriptor number in the environment; it is removed at
    // once so that nothing this host starts inherits it.
    const char* handed = getenv(kHostLockFdEnv);
    int fd = handed != nullptr ? atoi(handed) : -1;
    unsetenv(kHostLockFdEnv);
    // Adoption is tried first, with taking the lock afresh as the fallback. A number that is not
    // this folder's lock file fails Adopt's file check and leads to Take; atoi gives 0 for text
    // that is no number.
    if (fd >= 0 && lock.Adopt(root, fd)) {
        return true;
    }
    if (lock.Take(root)) {
        return true;
    }
    // Take reports a lock held by another host as EWOULDBLOCK; any other errno is a failure to
    // open the lock file.
    if (errno == EWOULDBLOCK) {
        fprintf(stderr,
                "winsim: the machine in %s is served already (another winsim serve runs it); "
                "shut that one down first\n",
                root.c_str());
    } else {
        fprintf(stderr, "winsim: cannot lock the machine in %s: %s\n", root.c_str(),
                strerror(errno));
    }
    return false;
}

int ServeUntilStopped(kv::winsim::HostServer& host, kv::winsim::Facilities& facilities);

// Boots and serves the machine, returning 2 for every failure before the loop runs and the loop's
// status otherwise; for a reboot it replaces the process with a fresh serve of the same folder.
int Serve(const char* folder) {
    std::string root = Absolute(folder);
    if (root.empty()) {
        fprintf(stderr, "winsim: no machine folder %s: %s\n", folder, strerror(errno));
        return 2;
    }
    kv::winsim::HostLock lock;
    // Nothing of the machine is touched before this point, so a refused serve leaves the running
    // host undisturbed.
    if (!LockMachine(root, lock)) {
        return 2;
    }
    // Set for this process and inherited by everything it starts.
    setenv(KV_MACHINE_ROOT_ENV, root.c_str(), 1);
    // The host is in no session; the services are in session 0 of this run,
    // and what they start ends with the host (the guard sees to that).
    for (const char* name : {KV_SESSION_ENV, KV_LOGON_ENV, KV_DESKTOP_ENV, KV_SHOW_WINDOW_ENV}) {
        unsetenv(name);
    }
    // A machine that boots has nobody logged on: what an earlier run left
    // (its guard may still be ending it) ends before anybody can log on.
    kv::winsim::EndAllLogons(root);
    // Started with this run's logon, the same one MakeMachineServices builds the service
    // environment with.
    if (!kv::winsim::StartServiceGuard(root, kv::winsim::HostRunLogon())) {
        fprintf(stderr, "winsim: cannot start the guard of session 0: %s\n", strerror(errno));
        return 2;
    }
    // A stop signal during the boot is kept and honoured once the machine
    // runs, so that it still shuts down in order.
    struct sigaction early {};
    // While g_facilities is null this handler only records the signal; ServeUntilStopped acts on
    // it later.
    early.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &early, nullptr);
    sigaction(SIGINT, &early, nullptr);
    // The host's own zone and configuration are the machine's; the services
    // it starts inherit its environment (TZ with it).
    KvMachineReload();
    // The clock starts once the first reload has read the machine's configuration; a failure ends
    // serve with status 2.
    if (KvMachineStartClock(root.c_str()) != 0) {
        fprintf(stderr, "winsim: cannot start the machine clock in %s\n", root.c_str());
        return 2;
    }
    KvMachineReload();
    bool reboot = false;
    int rc = 0;
    // Declared outside the host's block, so it outlives the host and can record the time once the
    // host and facilities are gone.
    kv::winsim::ClockRecorder clockRecorder(root);
    {
        kv::winsim::HostServer host;
        host.AddTimedWork(&clockRecorder);
        // Listening comes first: the services started at boot are watched
        // through the host's loop. Connections are taken once it runs.
        if (!host.Listen(root)) {
            fprintf(stderr, "winsim: cannot listen on %s/%s: %s\n", root.c_str(),
                    KV_WINSIM_SOCKET_NAME, strerror(errno));
            // Every return from here on leaves the block, destroying the facilities and host and
            // then the lock, whose closed descriptor releases the machine.
            return 2;
        }
        // What the run before a reboot started is this run's to reap.
        kv::winsim::TakeOverChildren(host);
        // Declared after host, so it is destroyed before the host at the block's end.
        kv::winsim::Facilities facilities(host, root);
        if (!facilities.Ok()) {
            return 2;
        }
        rc = ServeUntilStopped(host, facilities);
        // Called after the loop has ended while the facilities still exist; its answer decides
        // between exiting and starting again.
        reboot = facilities.FinishRun();
    }
    // Runs after the block, so the last machine time is recorded once host and facilities are
    // destroyed, on a reboot as well as on an exit.
    clockRecorder.RecordNow();
    if (reboot) {
        // The machine starts again in the same process (its clock afresh),
        // with the machine still locked.
        lock.KeepAcrossExec(true);
        kv::winsim::HandOverChildren();
        // The lock's descriptor is marked to stay open across the exec, and its number goes into
        // the environment for the next run's LockMachine to adopt.
        setenv(kHostLockFdEnv, std::to_string(lock.Descriptor()).c_str(), 1);
        // Returns only when the exec failed; on success the same process continues as a serve of
        // the already absolute root.
        execl("/proc/self/exe", "winsim", "serve", root.c_str(), static_cast<char*>(nullptr));
        fprintf(stderr, "winsim: cannot start the machine again: %s\n", strerror(errno));
        return 2;
    }
    return rc;
}

// Installs the forwarding handler, honours a stop that came during the boot, runs the host's loop
// and then restores the default action of SIGTERM and SIGINT.
int ServeUntilStopped(kv::winsim::HostServer& host, kv::winsim::Facilities& facilities) {
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // With the stop signals blocked, g_facilities, the handler and the pending flag change with no
    // signal in between. A signal that arrives meanwhile stays pending until the old mask is
    // restored, and is then delivered to StopSignal.
    sigprocmask(SIG_BLOCK, &stops, &previous);
    g_facilities = &facilities;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (g_stopPending) {
        g_stopPending = 0;
        facilities.StopSignal();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int rc = host.Run();
    // Default actions come back before g_facilities is cleared, so a stop signal after the loop
    // ends the process instead of setting a flag that is no longer read.
    sa.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    g_facilities = nullptr;
    return rc;
}

// The absolute path of a folder that holds a machine; empty (and the reason
// on stderr, in the words of the machine-folder commands) when it holds none.
std::string MachineRoot(const char* folder) {
    // Only the presence of machine.ini is checked; a folder without it makes the callers fail with
    // status 2.
    std::string root = Absolute(folder);
    struct stat st {};
    if (root.empty() || stat((root + "/machine.ini").c_str(), &st) != 0) {
        fprintf(stderr, "winsim: no machine in %s (machine.ini missing)\n", folder);
        return "";
    }
    return root;
}

// Becomes the account's Linux user and replaces the process with PROGRAM, so on success the exit
// status is the program's. Every failure before the exec returns 2, and a failed exec returns 127.
int Exec(const char* folder, const char* account, char** argv) {
    std::string root = MachineRoot(folder);
    if (root.empty()) {
        return 2;
    }
    setenv(KV_MACHINE_ROOT_ENV, root.c_str(), 1);
    KvMachineReload();  // the machine's configuration and time zone (TZ)
    char user[256];
    // The account name is mapped to a Linux user name by the machine's configuration, read by the
    // reload above.
    if (KvMachineAccountUser(account, user, sizeof(user)) != 0) {
        fprintf(stderr, "winsim: the machine has no account %s\n", account);
        return 2;
    }
    passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        fprintf(stderr, "winsim: no Linux user %s for account %s\n", user, account);
        return 2;
    }
    // Identities change only when the user differs from the caller. Groups are set before the user
    // ID, because after setuid to an unprivileged user the groups can no longer be changed.
    if (pw->pw_uid != getuid()) {
        if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
            setuid(pw->pw_uid) != 0) {
            fprintf(stderr, "winsim: cannot become %s: %s\n", user, strerror(errno));
            return 2;
        }
    }
    setenv("HOME", pw->pw_dir, 1);
    setenv("USER", pw->pw_name, 1);
    setenv("LOGNAME", pw->pw_name, 1);
    // argv comes from main's argument vector, so it ends with the null pointer execvp needs;
    // PROGRAM is searched in PATH.
    execvp(argv[0], argv);
    fprintf(stderr, "winsim: cannot run %s: %s\n", argv[0], strerror(errno));
    return 127;
}

// The first line of standard input, without its line end.
bool ReadSecretLine(std::string& secret) {
    // Reads up to the first newline or end of input; a trailing carriage return is dropped, so a
    // line ending in CR LF gives the same secret as one ending in LF.
    secret.clear();
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
        secret += static_cast<char>(c);
    }
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    // An empty first line still counts as a password; only end of input with nothing read fails.
    return c != EOF || !secret.empty();
}

// Unlike MachineRoot, it checks only that the folder resolves, not that it holds machine.ini.
bool ExistingFolder(const char* folder, std::string& root) {
    root = Absolute(folder);
    if (root.empty()) {
        fprintf(stderr, "winsim: no machine folder %s\n", folder);
        return false;
    }
    return true;
}

int SetPassword(const char* folder, const char* account) {
    std::string root;
    if (!ExistingFolder(folder, root)) {
        return 2;
    }
    std::string password;
    if (!ReadSecretLine(password)) {
        fprintf(stderr, "winsim: no password on standard input\n");
        return 2;
    }
    uint32_t e = kv::winsim::PasswordStore(root).SetPassword(account, password);
    // The password string is overwritten once the store has it, before either outcome returns.
    explicit_bzero(password.data(), password.size());
    if (e != 0) {
        fprintf(stderr, "winsim: cannot set the password of %s (error %u)\n", account, e);
        return 1;
    }
    return 0;
}

int SetAccount(const char* folder, const char* account, int argc, char** argv) {
    std::string root;
    if (!ExistingFolder(folder, root)) {
        return 2;
    }
    // Each pointer is set only for an option that appears, so SetFlags leaves unmentioned flags as
    // they are; with no options, both are null.
    bool serviceLogon = false;
    bool disabled = false;
    bool* setServiceLogon = nullptr;
    bool* setDisabled = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        bool* target = nullptr;
        std::string value;
        // rfind at position 0 is a prefix test, and 16 and 11 are the lengths of the two prefixes.
        // A repeated option takes its last value. '--disabled=yes' leaves setDisabled pointing at
        // true and setServiceLogon null.
        if (a.rfind("--service-logon=", 0) == 0) {
            target = &serviceLogon;
            setServiceLogon = target;
            value = a.substr(16);
        } else if (a.rfind("--disabled=", 0) == 0) {
            target = &disabled;
            setDisabled = target;
            value = a.substr(11);
        }
        // Any other word, or a value other than yes or no, ends with status 2 before the store is
        // touched.
        if (target == nullptr || (value != "yes" && value != "no")) {
            fprintf(stderr, "winsim: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
        *target = value == "yes";
    }
    uint32_t e = kv::winsim::PasswordStore(root).SetFlags(account, setServiceLogon, setDisabled);
    if (e != 0) {
        fprintf(stderr, "winsim: cannot change the account %s (error %u)\n", account, e);
        return 1;
    }
    return 0;
}

// Whether `word` is a command of the tool (used with the wrong arguments when
// it reaches the usage).
bool KnownCommand(const char* word) {
    // Also lists session-guard and session-start, which main serves but kUsage does not describe.
    for (const char* command : {"serve", "exec", "passwd", "account", "session-guard", "logon",
                                "logoff", "session-start", "shutdown", "reboot", "power-cut"}) {
        if (strcmp(word, command) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Each command is matched together with its argument count; a command with the wrong count falls
// through to the usage and status 2.
int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "serve") == 0) {
        return Serve(argv[2]);
    }
    if (argc >= 5 && strcmp(argv[1], "exec") == 0) {
        return Exec(argv[2], argv[3], argv + 4);
    }
    if (argc == 4 && strcmp(argv[1], "passwd") == 0) {
        return SetPassword(argv[2], argv[3]);
    }
    if (argc >= 4 && strcmp(argv[1], "account") == 0) {
        return SetAccount(argv[2], argv[3], argc - 4, argv + 4);
    }
    if (argc == 3 && (strcmp(argv[1], "shutdown") == 0 || strcmp(argv[1], "reboot") == 0 ||
                      strcmp(argv[1], "power-cut") == 0)) {
        using kv::winsim::PowerCommand;
        // The first letter is enough, because only shutdown, reboot or power-cut reach this point.
        return kv::winsim::RunPowerCommand(argv[2], argv[1][0] == 's'   ? PowerCommand::Shutdown
                                                    : argv[1][0] == 'r' ? PowerCommand::Reboot
                                                                        : PowerCommand::PowerCut);
    }
    if (argc == 4 && strcmp(argv[1], "session-guard") == 0) {
        return kv::winsim::RunServiceGuard(argv[2], argv[3]);
    }
#ifdef KV_WINSIM_HAS_MACHINE
    if (argc == 4 && strcmp(argv[1], "logon") == 0) {
        return kv::winsim::LogOn(argv[2], argv[3]);
    }
    // Five words are accepted only when the last is --force, which becomes the third argument as
    // true.
    if ((argc == 4 || (argc == 5 && strcmp(argv[4], "--force") == 0)) &&
        strcmp(argv[1], "logoff") == 0) {
        return kv::winsim::LogOff(argv[2], argv[3], argc == 5);
    }
    if (argc >= 2 && strcmp(argv[1], "session-start") == 0) {
        return kv::winsim::StartSessionPrograms(argc - 2, argv + 2);
    }
    if (argc >= 2 && kv::machine::cli::IsMachineCommand(argv[1])) {
        // A running machine's registry is its host's: read and set there.
        std::string root = argc >= 4 && strcmp(argv[1], "reg") == 0 ? Absolute(argv[3]) : "";
        // A served machine is reached through HostRegistry, whose construction points this process
        // at the folder.
        if (!root.empty() && kv::winsim::MachineServed(root)) {
            kv::winsim::HostRegistry running(root);
            return kv::machine::cli::RunMachineCommand(argc - 1, argv + 1, stdout, stderr,
                                                       &running);
        }
        return kv::machine::cli::RunMachineCommand(argc - 1, argv + 1, stdout, stderr);
    }
#endif
    // Help goes to standard output with status 0. Anything else unmatched prints the usage to
    // standard error with status 2, naming the word first when it is no command at all.
    bool help = argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
    if (argc >= 2 && !help && !KnownCommand(argv[1])) {
        fprintf(stderr, "winsim: unknown command %s\n", argv[1]);
    }
    FILE* out = help ? stdout : stderr;
    fputs(kUsage, out);
#ifdef KV_WINSIM_HAS_MACHINE
    fputs("\nmachine-folder commands (winsim COMMAND ...):\n", out);
    fputs(kv::machine::cli::MachineCommandUsage(), out);
    fputs(kMachineUsage, out);
#endif
    return help ? 0 : 2;
}
