// The end of a session on a real machine: the test wx program is a Run entry
// of the account's logon (on the harness's display), and another program of
// the session asks for the end through the `shutdown` stand-in. A veto keeps
// the session and is recorded; consent ends the session's programs and
// records the log-off with its reason; silence is consent after 20 seconds of
// machine time; a forced shut-down asks without veto; a withheld shut-down
// privilege refuses a user's shut-down while its log-off still works.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/test_machine.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/windows.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kv::testing::ChildCommandLine;
using kv::testing::GuiHarness;
using kv::testing::ReadText;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

namespace {

const char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// The reason the stand-in gives (planned, "other").
const char kStandInReason[] = "2147483648";

// Polls of 5 ms: three minutes for a logon and a GUI program on a loaded machine.
constexpr int kPolls = 36000;

// argv: a file, then a program and its arguments. Once the file exists, runs
// the program (in this program's session) and writes its exit status to
// <file>.rc; then stays, a program of the session until it ends.
KV_TEST_CHILD(run_when_told) {
    while (access(argv[0], F_OK) != 0) {
        usleep(20000);
    }
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? u" \"" : u"\"") + kv::ToUtf16(argv[i]) + u"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD code = 255;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    const std::string rc = std::string(argv[0]) + ".rc";
    std::ofstream(rc + ".tmp") << code << "\n";
    rename((rc + ".tmp").c_str(), rc.c_str());
    for (;;) {
        pause();
    }
}

// Enables SeShutdownPrivilege and asks ExitWindowsEx for a shut-down; exits
// with 0 when the enabling answered 1300 and the shut-down 1314.
KV_TEST_CHILD(shutdown_without_privilege) {
    HANDLE token = nullptr;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) ||
        !LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) {
        return 1;
    }
    if (GetLastError() != ERROR_NOT_ALL_ASSIGNED) {
        return 2;
    }
    CloseHandle(token);
    if (ExitWindowsEx(EWX_SHUTDOWN, 0) || GetLastError() != ERROR_PRIVILEGE_NOT_HELD) {
        return 3;
    }
    return 0;
}

// argv: an account. Asks the host to log it off (winsim logoff's call);
// exits with the error's low byte.
KV_TEST_CHILD(log_off_account) {
    return static_cast<int>(KvLogOffAccount(argv[0], FALSE) & 0xFF);
}

// A lifecycle.log record: kind, machine time (s), account, api, flags, reason.
struct Record {
    std::string kind;
    long long time = 0;
    std::string account;
    std::string flags;
    std::string reason;
};

std::vector<Record> Lifecycle(const std::string& root) {
    std::vector<Record> records;
    std::istringstream lines(ReadText(root + "/lifecycle.log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Record r;
        std::string api;
        if (fields >> r.kind >> r.time >> r.account >> api >> r.flags >> r.reason) {
            records.push_back(r);
        }
    }
    return records;
}

int Count(const std::vector<Record>& records, const std::string& kind) {
    int n = 0;
    for (const Record& r : records) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

const Record* Last(const std::vector<Record>& records, const std::string& kind) {
    const Record* found = nullptr;
    for (const Record& r : records) {
        found = r.kind == kind ? &r : found;
    }
    return found;
}

// A process that is gone or only waits to be reaped has ended.
bool Ended(const std::string& pid) {
    std::string text = ReadText("/proc/" + pid + "/stat");
    size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() &&
                            (text[close + 2] == 'Z' || text[close + 2] == 'X'));
}

class EndSession : public ::testing::Test {
protected:
    // `clockRate`: the machine clock's; `extraIni`: more machine.ini text.
    void Start(double clockRate, const std::string& extraIni = "") {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "logons and the test user need root";
        }
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        machine_ = std::make_unique<TestMachine>(
            kv::testing::MachineOptions{.clockRate = clockRate,
                                        .extraIni = "[Display]\nConsole=" + gui_.Display() +
                                                    "\n[Accounts]\nOther=nobody\n" + extraIni});
        folder_ = machine_->Root() + "/wx";
        mkdir(folder_.c_str(), 0777);
        chmod(folder_.c_str(), 0777);
        go_ = folder_ + "/go";
        passwd* pw = getpwnam(kv::testing::TestUserName());
        ASSERT_NE(pw, nullptr);
        userUid_ = std::to_string(pw->pw_uid);
    }

    void SetRunEntry(const std::u16string& name, const std::u16string& line) {
        HKEY run = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &run, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(run, name.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(line.c_str()),
                                 static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(run);
    }

    // Logs the account on with the wx program in `mode` (none: "") and a
    // program that runs `shutdown ARGS` when told; the wx program's pid once
    // it has its queue.
    std::string LogOn(const std::string& mode, const std::vector<std::string>& shutdownArgs) {
        if (!mode.empty()) {
            SetRunEntry(u"KvEndSessionProgram", ChildCommandLine("wx_program", {mode, folder_}));
        }
        std::vector<std::string> args{go_, KV_SHUTDOWN_PATH};
        args.insert(args.end(), shutdownArgs.begin(), shutdownArgs.end());
        SetRunEntry(u"KvEndSessionAsker", ChildCommandLine("run_when_told", args));
        EXPECT_EQ(Winsim("logon " + machine_->Root() + " User"), 0);
        if (mode.empty()) {
            return "";
        }
        EXPECT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/pid").empty(); }, kPolls))
            << "the wx program never started";
        return ReadText(folder_ + "/pid");
    }

    // Tells the asker to run its `shutdown`; that command's exit status.
    int Ask() {
        std::ofstream(go_) << "\n";
        const std::string rc = go_ + ".rc";
        if (!WaitFor([&] { return !ReadText(rc).empty(); }, kPolls)) {
            return -1;
        }
        return atoi(ReadText(rc).c_str());
    }

    // Tells the asker to log its session off: true when `shutdown /l`
    // succeeded, or the session (the asker with it) ended before it could
    // report.
    bool AskLogoff() {
        std::ofstream(go_) << "\n";
        const std::string rc = go_ + ".rc";
        if (!WaitFor([&] { return !ReadText(rc).empty() || !LoggedOn(); }, kPolls)) {
            return false;
        }
        return ReadText(rc).empty() || atoi(ReadText(rc).c_str()) == 0;
    }

    // The session's processes (those of the logon, as its record names it).
    bool LoggedOn() const { return !ReadText(machine_->Root() + "/sessions/user").empty(); }

    bool EndsSoon(const std::string& pid) {
        return WaitFor([&] { return Ended(pid); }, kPolls);
    }

    bool RecordedSoon(const std::string& kind, int count = 1) {
        return WaitFor([&] { return Count(Lifecycle(machine_->Root()), kind) >= count; }, kPolls);
    }

    static int Winsim(const std::string& args) {
        std::string command = std::string(KV_WINSIM_PATH) + " " + args + " >/dev/null 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    GuiHarness gui_;
    std::unique_ptr<TestMachine> machine_;
    std::string folder_;
    std::string go_;
    std::string userUid_;
};

TEST_F(EndSession, AVetoKeepsTheSessionAndIsRecordedUntilAForcedLogoff) {
    Start(1.0);
    const std::string program = LogOn("veto", {"/l"});
    ASSERT_FALSE(program.empty());

    // Asked by another program of the session: the call succeeds, nothing ends.
    EXPECT_EQ(Ask(), 0);
    ASSERT_TRUE(RecordedSoon("vetoed"));
    EXPECT_EQ(ReadText(folder_ + "/asked"), "1 1") << "asked with can-veto and log-off";
    std::vector<Record> records = Lifecycle(machine_->Root());
    EXPECT_EQ(Count(records, "logoff-request"), 1);
    EXPECT_EQ(Last(records, "vetoed")->account, userUid_);
    EXPECT_EQ(Last(records, "vetoed")->reason, kStandInReason);
    EXPECT_EQ(Count(records, "logged-off"), 0);
    EXPECT_FALSE(Ended(program));
    EXPECT_TRUE(LoggedOn());

    // Another account cannot end the session.
    EXPECT_EQ(machine_->RunAs("Other", kv::testing::ChildArgv("log_off_account", {"User"})),
              ERROR_ACCESS_DENIED);
    EXPECT_TRUE(LoggedOn());

    // winsim logoff asks the same way and reports the veto.
    EXPECT_EQ(Winsim("logoff " + machine_->Root() + " User"), 3);
    EXPECT_EQ(Count(Lifecycle(machine_->Root()), "vetoed"), 2);
    EXPECT_FALSE(Ended(program));
    EXPECT_TRUE(LoggedOn());

    // --force asks without the right to veto: the session ends.
    unlink((folder_ + "/asked").c_str());
    EXPECT_EQ(Winsim("logoff " + machine_->Root() + " User --force"), 0);
    EXPECT_TRUE(EndsSoon(program));
    EXPECT_EQ(ReadText(folder_ + "/asked"), "0 1");
    EXPECT_FALSE(LoggedOn());
    EXPECT_EQ(Count(Lifecycle(machine_->Root()), "logged-off"), 1);
}

TEST_F(EndSession, ConsentEndsTheSessionsProgramsAndRecordsTheLogoffReason) {
    Start(1.0);
    const std::string program = LogOn("consent", {"/l"});
    ASSERT_FALSE(program.empty());

    EXPECT_TRUE(AskLogoff());
    EXPECT_TRUE(EndsSoon(program));
    ASSERT_TRUE(RecordedSoon("logged-off"));
    EXPECT_EQ(ReadText(folder_ + "/asked"), "1 1");
    // The program ended itself through its own exit (OnExit ran), before the
    // session's remaining programs were ended.
    EXPECT_EQ(ReadText(folder_ + "/exited"), "1");
    std::vector<Record> records = Lifecycle(machine_->Root());
    EXPECT_EQ(Count(records, "vetoed"), 0);
    EXPECT_EQ(Last(records, "logged-off")->account, userUid_);
    EXPECT_EQ(Last(records, "logged-off")->reason, kStandInReason);
    EXPECT_FALSE(LoggedOn());
    EXPECT_EQ(Winsim("logoff " + machine_->Root() + " User"), 1) << "not logged on any more";
}

TEST_F(EndSession, AProgramThatNeverAnswersConsentsAfterTwentyMachineSeconds) {
    // At 50 times real time, the 20 s of the machine pass in under a second.
    Start(50.0);
    const std::string program = LogOn("deaf", {"/l"});
    ASSERT_FALSE(program.empty());

    EXPECT_TRUE(AskLogoff());
    ASSERT_TRUE(RecordedSoon("logged-off"));
    EXPECT_TRUE(EndsSoon(program));
    EXPECT_EQ(ReadText(folder_ + "/asked"), "1 1");
    EXPECT_TRUE(ReadText(folder_ + "/exited").empty()) << "it never answered nor ended itself";
    std::vector<Record> records = Lifecycle(machine_->Root());
    EXPECT_EQ(Count(records, "vetoed"), 0);
    const Record* asked = Last(records, "logoff-request");
    const Record* ended = Last(records, "logged-off");
    ASSERT_NE(asked, nullptr);
    // 20 s for the answer, then 20 s to end by itself: on the machine's clock.
    EXPECT_GE(ended->time - asked->time, 40);
}

TEST_F(EndSession, AForcedShutdownAsksWithoutVeto) {
    Start(1.0);
    const std::string program = LogOn("veto", {"/s", "/f"});
    ASSERT_FALSE(program.empty());

    // The asker may end with the machine before it reports: look at the log.
    std::ofstream(go_) << "\n";
    EXPECT_TRUE(RecordedSoon("orderly-shutdown"));
    EXPECT_TRUE(EndsSoon(program));
    EXPECT_EQ(ReadText(folder_ + "/asked"), "0 0") << "asked without veto, not a log-off";
    std::vector<Record> records = Lifecycle(machine_->Root());
    EXPECT_EQ(Count(records, "vetoed"), 0);
    ASSERT_NE(Last(records, "shutdown-request"), nullptr);
    EXPECT_EQ(Last(records, "shutdown-request")->account, userUid_);
}

TEST_F(EndSession, TheHostsOwnShutdownTellsTheProgramsWithoutVeto) {
    Start(1.0);
    const std::string program = LogOn("veto", {"/l"});
    ASSERT_FALSE(program.empty());

    ASSERT_EQ(kill(machine_->HostPid(), SIGTERM), 0);
    EXPECT_TRUE(RecordedSoon("orderly-shutdown"));
    EXPECT_TRUE(EndsSoon(program));
    EXPECT_EQ(ReadText(folder_ + "/asked"), "0 0") << "told without veto, not a log-off";
    // The program ended itself (its OnExit ran) before the host ended.
    EXPECT_EQ(ReadText(folder_ + "/exited"), "1");
    EXPECT_EQ(Count(Lifecycle(machine_->Root()), "vetoed"), 0);
}

TEST_F(EndSession, WithheldShutdownPrivilegeRefusesAUsersShutdownButNotItsLogoff) {
    Start(1.0, "[Policy]\nUserShutdownPrivilege=withheld\n");
    // Exit statuses carry the low byte of the error.
    EXPECT_EQ(machine_->RunAs("User", {KV_SHUTDOWN_PATH, "/s"}), ERROR_NOT_ALL_ASSIGNED & 0xFF);
    EXPECT_EQ(machine_->RunAs("User", {KV_SHUTDOWN_PATH, "/r", "/f"}),
              ERROR_NOT_ALL_ASSIGNED & 0xFF);
    EXPECT_EQ(machine_->RunAs("User", kv::testing::ChildArgv("shutdown_without_privilege")), 0);
    EXPECT_EQ(Count(Lifecycle(machine_->Root()), "shutdown-request"), 0);

    // The user's own log-off needs no privilege.
    LogOn("", {"/l"});
    EXPECT_TRUE(AskLogoff());
    ASSERT_TRUE(RecordedSoon("logged-off"));
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(Last(Lifecycle(machine_->Root()), "logged-off")->account, userUid_);
}

}  // namespace
