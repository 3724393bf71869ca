// Sessions, stations, desktops and displays on a real machine: a logon's Run
// entry, a service's child, the desktop and show state a child is given, the
// account's profile and own HKEY_CURRENT_USER, and the end of a session.
#include <gtest/gtest.h>
#include <kv/console_fonts.h>
#include <kv/machine_session.h>
#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <filesystem>
#include <vector>

#include "test_service.h"

using kv::testing::ChildCommandLine;
using kv::testing::ReadText;
using kv::testing::TestMachine;

namespace {

// The displays, and an account that another Linux user plays.
const char kDisplays[] = "[Display]\nConsole=:71\nSession0=:72\n[Accounts]\nOther=nobody\n";
const char kPassword[] = "Kv-session-5e21";
const char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char16_t kOwnerKey[] = u"Software\\KvSessionTest";

// Polls for the bounds of a loaded machine: a boot, a logon and a service start.
constexpr int kPolls = 6000;

// Returns the variable's value, or "(none)" when it is unset, so a report can tell an unset
// variable from one set to an empty string.
std::string Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "(none)";
}

// Asks for the folder's current path rather than its default one; any result other than S_OK is
// reported as "(none)".
std::string Folder(int csidl) {
    WCHAR path[MAX_PATH];
    return SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK
               ? kv::ToUtf8(path)
               : "(none)";
}

// Reads the Owner value that set_owner wrote for the calling account. If the key is missing or the
// query fails, it returns "(none)", so a report shows which account's HKEY_CURRENT_USER the
// program actually opened.
std::string HkcuOwner() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kOwnerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "(none)";
    }
    WCHAR text[64] = {};
    // The size given is one WCHAR short of the buffer, so the zeroed last WCHAR always stays a
    // terminator, even if the stored value fills the rest or was saved without one.
    DWORD size = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(key, u"Owner", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? kv::ToUtf8(text) : "(none)";
}

// Gives the UOI_NAME of a window station or desktop handle, or "(none)" when the call fails, for
// example when the name does not fit in 128 bytes.
std::string ObjectName(HANDLE object) {
    char name[128];
    DWORD needed = 0;
    return GetUserObjectInformationA(object, UOI_NAME, name, sizeof name, &needed) ? name
                                                                                   : "(none)";
}

// Writes what the program sees of its session to the report, whole (by a
// rename). argv: report, "stay" or "exit", and optionally a report for a
// child it starts in turn with an environment block of its own.
KV_TEST_CHILD(session_probe) {
    // A std::map keeps the keys sorted, so the report's lines come out in key order; WaitForReport
    // reads them back into the same map type.
    std::map<std::string, std::string> seen;
    DWORD session = 99;
    // If ProcessIdToSessionId fails, the report says "(failed)" rather than the placeholder 99.
    seen["session"] = ProcessIdToSessionId(GetCurrentProcessId(), &session)
                          ? std::to_string(session)
                          : "(failed)";
    seen["pid"] = std::to_string(getpid());
    seen["uid"] = std::to_string(getuid());
    seen["home"] = Env("HOME");
    seen["puttydir"] = Env("PUTTYDIR");
    seen["display"] = Env("DISPLAY");
    seen["fonts"] = Env("FONTCONFIG_FILE");
    seen["desktop"] = ObjectName(GetThreadDesktop(GetCurrentThreadId()));
    seen["station"] = ObjectName(GetProcessWindowStation());
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    seen["startup_desktop"] = kv::ToUtf8(startup.lpDesktop);
    // wShowWindow only counts when STARTF_USESHOWWINDOW is set, so without the flag the report
    // says "(none)"; the desktop cases compare against exactly that.
    seen["show"] = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0
                       ? std::to_string(startup.wShowWindow)
                       : "(none)";
    seen["appdata"] = Folder(CSIDL_APPDATA);
    seen["personal"] = Folder(CSIDL_PERSONAL);
    seen["hkcu"] = HkcuOwner();
    // A third argument means this probe must start a second probe, which writes its report to that
    // path and stays running.
    if (argc >= 3) {
        std::u16string line = ChildCommandLine("session_probe", {argv[2], "stay"});
        // The literal adds its own terminating zero after the explicit one, so the block ends with
        // the two zeros an environment block needs. It holds no session variable, so the child's
        // report shows whether it stays in the session without inheriting one.
        char16_t block[] = u"ONLY=1\0";  // no session variable of its own
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The child's pid is recorded so the test can match it against the pid the child reports
        // about itself.
        seen["child"] = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                       CREATE_UNICODE_ENVIRONMENT, block, nullptr, &si, &pi)
                            ? std::to_string(pi.dwProcessId)
                            : "(failed)";
    }
    const std::string report = argv[0];
    {
        // The report is written to a ".part" file first and then renamed into place. A poller that
        // waits only for the final name to exist therefore never reads a half-written report.
        std::ofstream out(report + ".part");
        for (const auto& [key, value] : seen) {
            out << key << "=" << value << "\n";
        }
    }
    rename((report + ".part").c_str(), report.c_str());
    // With "stay", the probe keeps running until something ends it, so tests can watch a logoff or
    // host kill take it down. With "exit", it returns, so a parent can wait for it.
    if (std::string(argv[1]) == "stay") {
        for (;;) {
            pause();
        }
    }
    return 0;
}

// argv: the value of HKCU\Software\KvSessionTest Owner for the running account.
KV_TEST_CHILD(set_owner) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kOwnerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return 1;
    }
    std::u16string owner = kv::ToUtf16(argv[0]);
    LSTATUS status =
        RegSetValueExW(key, u"Owner", 0, REG_SZ, reinterpret_cast<const BYTE*>(owner.c_str()),
                       static_cast<DWORD>((owner.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 1;
}

// argv: a file; once it exists, logs its own session off (no privilege enabled).
KV_TEST_CHILD(log_off_when_told) {
    // Polls every 20 ms, so the test decides exactly when the logoff happens.
    while (access(argv[0], F_OK) != 0) {
        Sleep(20);
    }
    if (!ExitWindowsEx(EWX_LOGOFF, 0x00040000u)) {
        std::ofstream(std::string(argv[0]) + ".failed") << GetLastError() << "\n";
        return 1;
    }
    for (;;) {
        pause();  // the log-off ends this program too
    }
}

// The exit status is the test's only signal: 0 when ExitWindowsEx accepted the request, and 1
// otherwise.
KV_TEST_CHILD(log_off_now) {
    return ExitWindowsEx(EWX_LOGOFF, 0) ? 0 : 1;
}

// --- A service that starts a probe ---

namespace test_service = kv::testing::test_service;

// ServiceMain receives only the service's own arguments, so probe_service stores the report path
// here before the dispatcher starts.
std::string g_probeReport;

// Stop and shutdown both ask the service loop to stop. Every control, whether handled or not, is
// answered with NO_ERROR.
DWORD WINAPI ServiceHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        test_service::AskToStop();
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
    // The stop event is manual-reset and starts unsignaled. It is created before the handler is
    // registered, so a control that arrives early finds it in place.
    test_service::stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    test_service::status = RegisterServiceCtrlHandlerExW(argv[0], ServiceHandler, nullptr);
    // The probe is told to "stay". Its handles are closed right away, but the process keeps
    // running, and the service test checks that it ends when the host is killed.
    std::u16string line = ChildCommandLine("session_probe", {g_probeReport, "stay"});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    test_service::RunUntilStopped(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

// argv: the probe's report.
KV_TEST_CHILD(probe_service) {
    g_probeReport = argv[0];
    // The table ends with a null entry. Its name must match the name the tests install the service
    // under, "KvSessionService".
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"KvSessionService"), ServiceMain},
                                    {nullptr, nullptr}};
    // StartServiceCtrlDispatcherW returns only after the service has stopped or the dispatcher
    // failed, which gives exit status 0 or 1.
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

// --- Helpers of the tests ---

using Report = std::map<std::string, std::string>;

// The report once the probe wrote it; empty when it never did.
Report WaitForReport(const std::string& path) {
    // The probe renames a complete file into place, so once the path exists its contents are
    // whole. If the file never shows up within kPolls polls, the result is an empty map, which
    // callers treat as "never ran".
    Report report;
    if (!kv::testing::WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, kPolls)) {
        return report;
    }
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
        // Lines are split at the first '=', so values may contain '=' themselves; for example
        // "home=/a=b" gives home → "/a=b". Lines without '=' are skipped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            report[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return report;
}

// A process that is gone or only waits to be reaped has ended.
bool Ended(const std::string& pid) {
    // The parse starts after the last ')' because the command name in parentheses may itself
    // contain spaces or ')'. In "1234 (probe) Z 1 …" the state letter sits two characters after
    // that ')', here 'Z'. A missing /proc entry reads as empty text, and that counts as ended.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() &&
                            (text[close + 2] == 'Z' || text[close + 2] == 'X'));
}

// The process has up to kPolls polls to end.
bool EndsSoon(const std::string& pid) {
    return kv::testing::WaitFor([&] { return Ended(pid); }, kPolls);
}

// Runs `winsim ARGS`; its exit status, and its standard output in *out.
int Winsim(const std::string& args, std::string* out = nullptr,
           const std::string& input = std::string()) {
    // Standard error is discarded, so the caller gets only the exit status and standard output.
    // The input is wrapped in single quotes for the shell, so it must not contain a single quote
    // itself.
    std::string command = std::string(KV_WINSIM_PATH) + " " + args + " 2>/dev/null";
    if (!input.empty()) {
        command = "printf '%s\\n' '" + input + "' | " + command;
    }
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        text.append(buffer, n);
    }
    // A winsim that was killed or exited abnormally gives -1, the same result as a failed popen.
    int status = pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a fresh TestMachine with two displays and an Other account, plus a world-writable
// directory where probes running as any account can leave their reports.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // Logons and account switches need root, and every test uses the test user, so the whole
        // fixture is skipped without both.
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "logons and the test user need root";
        }
        // kDisplays places the console session on :71 and session 0 on :72, and maps Other onto
        // the Linux user nobody.
        machine_ =
            std::make_unique<TestMachine>(kv::testing::MachineOptions{.extraIni = kDisplays});
        shared_ = machine_->Root() + "/shared";
        mkdir(shared_.c_str(), 0777);
        // chmod runs after mkdir because mkdir's mode is reduced by the umask. Probes running as
        // User, root or nobody must all be able to write here.
        chmod(shared_.c_str(), 0777);
        passwd* pw = getpwnam(kv::testing::TestUserName());
        ASSERT_NE(pw, nullptr);
        // Kept as text so it can be compared directly with a report's "uid" value.
        userUid_ = std::to_string(pw->pw_uid);
    }

    // The profile folder that logons of User are expected to use for HOME, PUTTYDIR and the shell
    // folders.
    std::string Profile() const { return machine_->Root() + "/users/User"; }

    std::unique_ptr<TestMachine> machine_;
    std::string shared_;
    std::string userUid_;
};

// Writes a string value under HKLM's Run key. The logon tests rely on winsim logon starting every
// such entry as the account that logs on.
void SetRunEntry(const std::u16string& name, const std::u16string& line) {
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &run, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(run, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                       static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR))),
        ERROR_SUCCESS);
    RegCloseKey(run);
}

TEST_F(Session, LogonStartsTheRunEntryAsTheAccountInItsSessionAndLogoffEndsIt) {
    // Each account's HKCU holds its own name; the session's program must read its account's.
    ASSERT_EQ(machine_->RunAs("LocalSystem", kv::testing::ChildArgv("set_owner", {"LocalSystem"})),
              0);
    ASSERT_EQ(machine_->RunAs("User", kv::testing::ChildArgv("set_owner", {"User"})), 0);
    const std::string report = shared_ + "/run.report";
    const std::string childReport = shared_ + "/run-child.report";
    // The probe that the Run entry starts also starts a child probe with its own environment
    // block, so the test sees both.
    SetRunEntry(u"KvSessionProbe",
                ChildCommandLine("session_probe", {report, "stay", childReport}));

    std::string number;
    // On success, winsim logon prints the new session's number. The account's first session is 1.
    ASSERT_EQ(Winsim("logon " + machine_->Root() + " User", &number), 0);
    EXPECT_EQ(number, "1\n");
    Report seen = WaitForReport(report);
    ASSERT_FALSE(seen.empty()) << "the Run entry never ran";
    EXPECT_EQ(seen["uid"], userUid_);
    EXPECT_EQ(seen["session"], "1");
    EXPECT_EQ(seen["home"], Profile());
    EXPECT_EQ(seen["puttydir"], Profile() + "/putty");
    EXPECT_EQ(seen["appdata"], Profile() + "/AppData/Roaming");
    EXPECT_EQ(seen["personal"], Profile() + "/Documents");
    EXPECT_EQ(seen["display"], ":71");
    EXPECT_EQ(seen["station"], "WinSta0");
    EXPECT_EQ(seen["desktop"], "Default");
    EXPECT_EQ(seen["hkcu"], "User");
    // The empty suffix checks the profile root itself. Each folder must exist and belong to User.
    for (const char* folder : {"", "/AppData/Roaming", "/Documents", "/putty"}) {
        struct stat st {};
        ASSERT_EQ(stat((Profile() + folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(std::to_string(st.st_uid), userUid_) << folder;
    }
    // What the session's program starts stays in the session, even with an
    // environment of its own.
    Report child = WaitForReport(childReport);
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(child["pid"], seen["child"]);
    EXPECT_EQ(child["session"], "1");
    EXPECT_EQ(child["display"], ":71");

    // One session per account.
    EXPECT_EQ(Winsim("logon " + machine_->Root() + " User"), 1);
    // The refused second logon must leave the running session alone.
    EXPECT_FALSE(Ended(seen["pid"]));

    // Killing one program of the session leaves the others running.
    ASSERT_EQ(kill(std::stoi(child["pid"]), SIGKILL), 0);
    // Only the killed child ends; the session's first probe is checked to keep running.
    EXPECT_TRUE(EndsSoon(child["pid"]));
    EXPECT_FALSE(Ended(seen["pid"]));

    ASSERT_EQ(Winsim("logoff " + machine_->Root() + " User"), 0);
    EXPECT_TRUE(EndsSoon(seen["pid"]));
    // Once the session has ended, even a forced logoff reports that User is not logged on.
    EXPECT_EQ(Winsim("logoff " + machine_->Root() + " User --force"), 1) << "not logged on";

    // The account logs on again, in a fresh session; --force ends it too.
    unlink(report.c_str());
    unlink(childReport.c_str());
    ASSERT_EQ(Winsim("logon " + machine_->Root() + " User", &number), 0);
    EXPECT_EQ(number, "1\n");
    seen = WaitForReport(report);
    ASSERT_FALSE(seen.empty());
    child = WaitForReport(childReport);
    ASSERT_FALSE(child.empty());
    // A forced logoff ends the session's Run probe and the child that probe started.
    ASSERT_EQ(Winsim("logoff " + machine_->Root() + " User --force"), 0);
    EXPECT_TRUE(EndsSoon(seen["pid"]));
    EXPECT_TRUE(EndsSoon(child["pid"]));
}

TEST_F(Session, ExitWindowsExLogsTheCallersSessionOffWithoutPrivilege) {
    const std::string report = shared_ + "/logoff.report";
    const std::string childReport = shared_ + "/logoff-child.report";
    const std::string go = shared_ + "/logoff.go";
    SetRunEntry(u"KvSessionProbe",
                ChildCommandLine("session_probe", {report, "stay", childReport}));
    // This second Run entry waits for the go file, then logs off the session it runs in.
    SetRunEntry(u"KvSessionLogoff", ChildCommandLine("log_off_when_told", {go}));
    std::string number;
    ASSERT_EQ(Winsim("logon " + machine_->Root() + " User", &number), 0);
    Report seen = WaitForReport(report);
    ASSERT_FALSE(seen.empty());
    Report child = WaitForReport(childReport);
    ASSERT_FALSE(child.empty());

    // Creating the go file triggers the logoff from inside the session.
    std::ofstream(go) << "\n";
    EXPECT_TRUE(EndsSoon(seen["pid"]));
    EXPECT_TRUE(EndsSoon(child["pid"]));
    // The ".failed" file exists only when ExitWindowsEx failed; its error code is shown in the
    // message.
    EXPECT_EQ(access((go + ".failed").c_str(), F_OK), -1) << ReadText(go + ".failed");
    // The host's lifecycle log must record that a logoff was requested.
    EXPECT_NE(ReadText(machine_->Root() + "/lifecycle.log").find("logoff-request"),
              std::string::npos);
    // The session is gone: the account logs on again in session 1.
    EXPECT_EQ(Winsim("logoff " + machine_->Root() + " User"), 1);
    // The go file is removed so that the next logon's log_off_when_told does not log that session
    // off straight away.
    unlink(go.c_str());
    ASSERT_EQ(Winsim("logon " + machine_->Root() + " User", &number), 0);
    EXPECT_EQ(number, "1\n");
    ASSERT_EQ(Winsim("logoff " + machine_->Root() + " User"), 0);
}

TEST_F(Session, AnotherAccountCannotLogASessionOffByNamingItsLogon) {
    const std::string report = shared_ + "/named.report";
    SetRunEntry(u"KvSessionProbe", ChildCommandLine("session_probe", {report, "stay"}));
    ASSERT_EQ(Winsim("logon " + machine_->Root() + " User"), 0);
    Report seen = WaitForReport(report);
    ASSERT_FALSE(seen.empty());
    // The logon record holds the session and the logon as two whitespace-separated fields, read
    // here and handed to another account's program.
    std::string recorded = ReadText(machine_->Root() + "/sessions/user");
    std::istringstream fields(recorded);
    std::string session, logon;
    ASSERT_TRUE(fields >> session >> logon) << recorded;

    // A program of another account that carries the session's markers.
    setenv(KV_SESSION_ENV, session.c_str(), 1);
    // Both markers live in this process's environment only until they are cleared below, before
    // any assertion can return early and leave them set for later tests.
    setenv(KV_LOGON_ENV, logon.c_str(), 1);
    // Other runs as the Linux user nobody, yet carries User's session and logon markers.
    int other = machine_->RunAs("Other", kv::testing::ChildArgv("log_off_now"));
    int own = -1;
    bool survived = false;
    // The follow-up checks make sense only if Other's program got its logoff request through and
    // exited 0.
    if (other == 0) {
        // The host answers in order: once a later call is answered, the
        // request has been dealt with.
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
        // Surviving means the logon record is unchanged and the session's probe is still running.
        survived = ReadText(machine_->Root() + "/sessions/user") == recorded && !Ended(seen["pid"]);
        // The same call from User's own account must succeed and end the session.
        own = machine_->RunAs("User", kv::testing::ChildArgv("log_off_now"));
    }
    unsetenv(KV_SESSION_ENV);
    unsetenv(KV_LOGON_ENV);
    ASSERT_EQ(other, 0);
    EXPECT_TRUE(survived);
    // The account's own program ends it.
    EXPECT_EQ(own, 0);
    EXPECT_TRUE(EndsSoon(seen["pid"]));
    // Once the session has ended, a plain logoff reports that User is not logged on.
    EXPECT_EQ(Winsim("logoff " + machine_->Root() + " User"), 1) << "not logged on";
}

TEST_F(Session, AServicesChildRunsInSessionZeroOnItsDisplayAndEndsWithTheHost) {
    const std::string report = shared_ + "/service-child.report";
    // The tests install their own service, so they need full access to the service manager.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service =
        kv::testing::InstallChildService(manager, u"KvSessionService", u"Session test service",
                                         SERVICE_DEMAND_START, "probe_service", {report});
    ASSERT_NE(service, nullptr) << GetLastError();
    // The service and manager handles are closed right after the start; the service and its probe
    // keep running.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    Report seen = WaitForReport(report);
    ASSERT_FALSE(seen.empty()) << "the service's child never ran";
    // The service runs as root in session 0, on the Session0 display from kDisplays.
    EXPECT_EQ(seen["uid"], "0");
    EXPECT_EQ(seen["session"], "0");
    EXPECT_EQ(seen["display"], ":72");
    EXPECT_EQ(seen["station"], "Service-0x0-3e7$");
    EXPECT_EQ(seen["startup_desktop"], KV_SERVICE_DESKTOP);

    // A power cut: the host is killed; what the service started ends with it.
    machine_->KillHost();
    // The probe was started with "stay", so it can only end because the host went down.
    EXPECT_TRUE(EndsSoon(seen["pid"]));
}

// The host's children that ended and were never reaped (zombies).
std::vector<pid_t> UnreapedChildrenOf(pid_t host) {
    // Walks every numeric /proc entry and reads the state letter and the parent pid that follow
    // the last ')' of its stat line. A process that exits between the listing and the read gives
    // text without ')' and is skipped.
    std::vector<pid_t> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = ReadText("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = -1;
        rest >> state >> parent;
        if (parent == host && state == 'Z') {
            zombies.push_back(std::stoi(name));
        }
    }
    return zombies;
}

// Whether a session guard of the machine still runs (it ends the logons of
// its run once the host is gone).
bool GuardRuns(const std::string& root) {
    // The NUL separators in cmdline become spaces. The match requires a space after the root, so a
    // guard of "/tmp/m10" does not count for root "/tmp/m1".
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string line = ReadText(entry.path().string() + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find("session-guard " + root + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A person at a plain shell: `winsim logon` with none of the harness's
// settings gives the session the console's fonts; a log-on right after a
// reboot finds the machine booted with nobody logged on (also when the run
// before left its record behind); the reboot leaves none of the host's
// children unreaped.
TEST_F(Session, FitsTheScreenLogOnAfterRebootGetsTheConsolesFontsAndNothingIsLeftUnreaped) {
    const std::string report = shared_ + "/run.report";
    SetRunEntry(u"KvSessionProbe", ChildCommandLine("session_probe", {report, "stay"}));
    // With FONTCONFIG_FILE unset, winsim logon runs as if from a plain shell, and the session must
    // receive the console font configuration under the machine root.
    unsetenv("FONTCONFIG_FILE");
    ASSERT_EQ(Winsim("logon " + machine_->Root() + " User"), 0);
    Report seen = WaitForReport(report);
    ASSERT_FALSE(seen.empty()) << "the Run entry never ran";
    EXPECT_EQ(seen["fonts"], machine_->Root() + "/" + kv::kConsoleFontConfigName);
    EXPECT_EQ(ReadText(seen["fonts"]), kv::kConsoleFontConfig);

    // A service of the machine: its process is the host's child.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // This service's process is a child of the host, so the reboot below has a child to reap.
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = kv::testing::InstallChildService(
        manager, u"KvSessionService", u"Session test service", SERVICE_DEMAND_START,
        "probe_service", {shared_ + "/service-child.report"});
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_FALSE(WaitForReport(shared_ + "/service-child.report").empty());

    // The Run report is removed so that, after the reboot, only a fresh probe can make it
    // reappear.
    unlink(report.c_str());
    ASSERT_EQ(Winsim("reboot " + machine_->Root()), 0);
    std::string number;
    EXPECT_EQ(Winsim("logon " + machine_->Root() + " User", &number), 0)
        << "refused right after the reboot";
    EXPECT_EQ(number, "1\n");
    // The new session's Run probe writes its report again.
    EXPECT_FALSE(WaitForReport(report).empty());
    // The session from before the reboot must have ended.
    EXPECT_TRUE(EndsSoon(seen["pid"])) << "the session before the reboot still runs";
    // The count in the message comes from a second scan made after the wait.
    EXPECT_TRUE(kv::testing::WaitFor(
        [&] { return UnreapedChildrenOf(machine_->HostPid()).empty(); }, kPolls))
        << UnreapedChildrenOf(machine_->HostPid()).size() << " children of the host unreaped";
    ASSERT_EQ(Winsim("logoff " + machine_->Root() + " User --force"), 0);

    // A run that ended without ending its logons (its guard gone with it)
    // leaves a record: the next boot has nobody logged on all the same.
    machine_->KillHost();
    // The stale record is written only once no guard of this root is running, matching a run that
    // ended together with its guard.
    ASSERT_TRUE(kv::testing::WaitFor([&] { return !GuardRuns(machine_->Root()); }, kPolls));
    { std::ofstream(machine_->Root() + "/sessions/user") << "1 0.0.dead\n"; }
    // The new host has to treat the leftover record as nobody being logged on, so the logon below
    // is accepted.
    ASSERT_TRUE(machine_->StartHost());
    EXPECT_EQ(Winsim("logon " + machine_->Root() + " User"), 0) << "the old run's record holds";
    ASSERT_EQ(Winsim("logoff " + machine_->Root() + " User --force"), 0);
}

// The session of a program of a logon, set in this process for the cases.
class AsSessionProgram {
public:
    // Sets the session, logon and desktop markers for this process while the object lives. The
    // destructor clears all three, so each case's markers apply only to the child created inside
    // its scope.
    AsSessionProgram(const char* session, const char* desktop) {
        setenv(KV_SESSION_ENV, session, 1);
        setenv(KV_LOGON_ENV, "test-logon", 1);
        setenv(KV_DESKTOP_ENV, desktop, 1);
    }
    ~AsSessionProgram() {
        unsetenv(KV_SESSION_ENV);
        unsetenv(KV_LOGON_ENV);
        unsetenv(KV_DESKTOP_ENV);
    }
};

// One row of the desktop table: the parent's session and desktop markers, what the child is
// started with, and what its report must show. The station field is matched as a prefix.
struct DesktopCase {
    const char* name;
    const char* session;  // of the parent
    const char* parentDesktop;
    const char16_t* desktop;  // STARTUPINFO.lpDesktop (null: none)
    bool asAccount;           // CreateProcessAsUserA with the account's token
    int show;                 // wShowWindow with STARTF_USESHOWWINDOW; -1: none
    const char* station;
    const char* display;
    const char* showSeen;
};

TEST_F(Session, DesktopsAndShowStateReachTheChild) {
    // The password is piped to winsim on standard input; LogonUserA below logs User on with the
    // same password.
    ASSERT_EQ(Winsim("passwd " + machine_->Root() + " User", nullptr, kPassword), 0);
    // This lets User be logged on as a service, which is the logon type the token below uses.
    ASSERT_EQ(Winsim("account " + machine_->Root() + " User --service-logon=yes"), 0);
    const DesktopCase cases[] = {
        {"inherits", "1", KV_INTERACTIVE_DESKTOP, nullptr, false, -1, "WinSta0", ":71", "(none)"},
        {"named", "1", KV_INTERACTIVE_DESKTOP, u"WinSta0\\Default", false, SW_HIDE, "WinSta0",
         ":71", "0"},
        {"desktop of own station", "1", KV_INTERACTIVE_DESKTOP, u"Default", false, 7, "WinSta0",
         ":71", "7"},
        {"empty inherits", "1", KV_INTERACTIVE_DESKTOP, u"", false, SW_SHOWNORMAL, "WinSta0", ":71",
         "1"},
        {"empty as account: invisible", "1", KV_INTERACTIVE_DESKTOP, u"", true, -1, "Service-0x",
         "(none)", "(none)"},
        {"session 0 services", "0", KV_SERVICE_DESKTOP, nullptr, false, -1, "Service-0x0-3e7$",
         ":72", "(none)"},
        {"session 0 interactive", "0", KV_SERVICE_DESKTOP, u"WinSta0\\Default", true, -1, "WinSta0",
         ":72", "(none)"},
    };
    // One token serves all the cases that start the child as the account.
    HANDLE token = nullptr;
    ASSERT_TRUE(
        LogonUserA("User", ".", kPassword, LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &token))
        << GetLastError();
    int index = 0;
    for (const DesktopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to its own numbered report, so no case can read another case's leftover
        // file.
        const std::string report = shared_ + "/desktop-" + std::to_string(index++) + ".report";
        PROCESS_INFORMATION pi{};
        BOOL started = FALSE;
        {
            AsSessionProgram program(c.session, c.parentDesktop);
            std::u16string line = ChildCommandLine("session_probe", {report, "exit"});
            if (c.asAccount) {
                // The A variant needs narrow strings. The desktop string is kept in a local so
                // that lpDesktop points into storage that outlives the call.
                std::string narrow = kv::ToUtf8(line);
                std::string desktop = c.desktop != nullptr ? kv::ToUtf8(c.desktop) : "";
                STARTUPINFOA si{};
                si.cb = sizeof si;
                si.lpDesktop = c.desktop != nullptr ? desktop.data() : nullptr;
                // A show value of -1 means no STARTF_USESHOWWINDOW and a zero wShowWindow, so the
                // probe reports "(none)".
                si.dwFlags = c.show >= 0 ? STARTF_USESHOWWINDOW : 0;
                si.wShowWindow = static_cast<WORD>(c.show >= 0 ? c.show : 0);
                started = CreateProcessAsUserA(token, nullptr, narrow.data(), nullptr, nullptr,
                                               FALSE, 0, nullptr, nullptr, &si, &pi);
            } else {
                std::u16string desktop = c.desktop != nullptr ? c.desktop : u"";
                STARTUPINFOW si{};
                si.cb = sizeof si;
                si.lpDesktop = c.desktop != nullptr ? desktop.data() : nullptr;
                si.dwFlags = c.show >= 0 ? STARTF_USESHOWWINDOW : 0;
                si.wShowWindow = static_cast<WORD>(c.show >= 0 ? c.show : 0);
                started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                         nullptr, &si, &pi);
            }
        }
        ASSERT_TRUE(started) << GetLastError();
        // The probe was told to "exit". It renames its report into place before returning, so once
        // the process ends the report is already there.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        Report seen = WaitForReport(report);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen["session"], c.session);
        // Prefix match: "Service-0x" accepts any service station name that starts with it, while
        // full names must match as a whole.
        EXPECT_EQ(seen["station"].rfind(c.station, 0), 0u) << seen["station"];
        EXPECT_EQ(seen["desktop"], "Default");
        // In every case, the startup desktop the child sees is its station's name followed by
        // "\Default", even when lpDesktop was null or empty.
        EXPECT_EQ(seen["startup_desktop"], seen["station"] + "\\Default");
        EXPECT_EQ(seen["display"], c.display);
        EXPECT_EQ(seen["show"], c.showSeen);
    }
    CloseHandle(token);
}

}  // namespace
