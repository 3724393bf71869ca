// The agent holding the end of the user's session, on a real machine: the
// agent (its test build, with the dialogs' stand-ins) is a Run entry of the
// account's logon on the harness's display, and another program of the
// session asks for the end through the `shutdown` stand-in. A schedule holds
// a log-off and opens the shutdown dialog; Cancel there lets the next query be
// held again, a log-off chosen there passes it and the session ends. Without
// a schedule or a database the end is not held; the host's own shutdown
// cannot be held and is only logged.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/shell_command.h>
#include <kvtest/test_machine.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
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
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

namespace {

const char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// Polls of 5 ms: three minutes for a logon and the agent on a loaded machine.
constexpr int kPolls = 36000;
// Polls that run an X tool each (tens of milliseconds apiece): a few minutes.
constexpr int kToolPolls = 2400;

// argv: a file, then a program and its arguments. Once the file exists, runs
// the program (in this program's session) and writes its exit status to
// <file>.rc; then stays, a program of the session until it ends.
KV_TEST_CHILD(agent_asker) {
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

class AgentSessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "logons and the test user need root";
        }
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        machine_ = std::make_unique<TestMachine>(
            kv::testing::MachineOptions{.extraIni = "[Display]\nConsole=" + gui_.Display() + "\n"});
        // The installation's data folder: users may write, the icons in resource.
        data_ = machine_->ProgramData() + "/Korvane";
        mkdir(data_.c_str(), 0777);
        chmod(data_.c_str(), 0777);
        ASSERT_EQ(
            RunShell("cp -r " + ShellQuoted(KV_AGENT_RESOURCE_DIR) + " " + ShellQuoted(data_) +
                     " && chmod -R a+rX " + ShellQuoted(data_) + " >/dev/null 2>&1; echo $?"),
            "0\n");
        asks_ = machine_->Root() + "/asks";
        mkdir(asks_.c_str(), 0777);
        chmod(asks_.c_str(), 0777);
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

    // Logs the account on with `KorvaneAgent -a` and `askers` programs, each
    // running `shutdown /l` when told; true once the agent's icon is in the tray.
    bool LogOn(int askers) {
        SetRunEntry(u"KorvaneAgent", u"\"" + kv::ToUtf16(KV_AGENT_STANDINS_PATH) + u"\" -a");
        for (int i = 0; i < askers; ++i) {
            SetRunEntry(u"KvAgentAsker" + kv::ToUtf16(std::to_string(i)),
                        ChildCommandLine("agent_asker", {Go(i), KV_SHUTDOWN_PATH, "/l"}));
        }
        int status = -1;
        RunShell(std::string(KV_WINSIM_PATH) + " logon " + ShellQuoted(machine_->Root()) +
                     " User >/dev/null 2>&1",
                 &status);
        EXPECT_EQ(status, 0);
        return WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls);
    }

    std::string Go(int asker) const { return asks_ + "/go" + std::to_string(asker); }

    // Tells an asker to run `shutdown /l`: true when it succeeded, or the
    // session (the asker with it) ended before it could report.
    bool AskLogoff(int asker) {
        std::ofstream(Go(asker)) << "\n";
        const std::string rc = Go(asker) + ".rc";
        if (!WaitFor([&] { return !ReadText(rc).empty() || !LoggedOn(); }, kPolls)) {
            return false;
        }
        return ReadText(rc).empty() || atoi(ReadText(rc).c_str()) == 0;
    }

    bool LoggedOn() const { return !ReadText(machine_->Root() + "/sessions/user").empty(); }

    // How many records of this kind lifecycle.log holds.
    int Recorded(const std::string& kind) const {
        std::istringstream lines(ReadText(machine_->Root() + "/lifecycle.log"));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            count += line.compare(0, kind.size() + 1, kind + " ") == 0 ? 1 : 0;
        }
        return count;
    }
    bool RecordedSoon(const std::string& kind, int count = 1) const {
        return WaitFor([&] { return Recorded(kind) >= count; }, kPolls);
    }

    std::string Log() const { return ReadText(data_ + "/kvagent.log"); }
    bool Logged(const std::string& line) const {
        return Log().find(" - " + line + "\r\n") != std::string::npos;
    }

    // The shutdown dialog's stand-in: a visible window named by its caption
    // (the main window, of the same name, stays hidden).
    bool ShutDownDialogShown() const { return gui_.WindowShown("^Korvane Agent$"); }

    // Clicks one of the stand-in's four stacked buttons (0 Shut down,
    // 1 Restart, 2 Log off, 3 Cancel) below its line of text.
    bool ChooseInShutDownDialog(int button) {
        int x = 0, y = 0, width = 0, height = 0;
        auto found = [&] {
            std::string out = kv::testing::RunOnDisplay(
                "xdotool search --onlyvisible --name '^Korvane Agent$' getwindowgeometry "
                "--shell 2>/dev/null | head -6");
            return sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width,
                          &height) == 4 &&
                   height > 100;
        };
        if (!WaitFor(found, kToolPolls / 10)) {
            return false;
        }
        const int text = 33;
        const int slot = (height - text) / 4;
        return gui_.Click(x + width / 2, y + text + slot * button + slot / 2);
    }

    void Shot(const std::string& name) {
        std::string shot = machine_->Root() + "/" + name;
        EXPECT_TRUE(gui_.Screenshot(shot));
        RunShell("cp " + ShellQuoted(shot) + " " +
                 ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
    }

    void WriteSchedule() const {
        std::ofstream(data_ + "/ScheduleCfg") << "24:12:2030:23:30:OTB\n";
    }

    GuiHarness gui_;
    std::unique_ptr<TestMachine> machine_;
    std::string data_;
    std::string asks_;
};

TEST_F(AgentSessionEnd, AgentSessionEndHeldWhileScheduledUntilChosen) {
    WriteSchedule();
    ASSERT_TRUE(LogOn(2)) << Log();

    // Held: vetoed, logged, and the shutdown dialog opens.
    EXPECT_TRUE(AskLogoff(0));
    ASSERT_TRUE(RecordedSoon("vetoed")) << Log();
    EXPECT_TRUE(Logged("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE")) << Log();
    ASSERT_TRUE(WaitFor([&] { return ShutDownDialogShown(); }, kToolPolls)) << Log();
    Shot("agent-shutdown-standin.png");
    EXPECT_TRUE(LoggedOn());

    // Cancel: the dialog goes and nothing is let through.
    ASSERT_TRUE(ChooseInShutDownDialog(3));
    EXPECT_TRUE(WaitFor([&] { return !ShutDownDialogShown(); }, kToolPolls));
    EXPECT_TRUE(AskLogoff(1));
    ASSERT_TRUE(RecordedSoon("vetoed", 2)) << Log();
    EXPECT_TRUE(LoggedOn());
    ASSERT_TRUE(WaitFor([&] { return ShutDownDialogShown(); }, kToolPolls)) << Log();

    // Log off chosen: the agent's own request passes its query, the session ends.
    ASSERT_TRUE(ChooseInShutDownDialog(2));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(Recorded("vetoed"), 2);
    EXPECT_EQ(Recorded("logoff-request"), 3);
    EXPECT_EQ(Log().find("GETSTATE_DB_ERROR"), std::string::npos) << Log();
}

// Nothing scheduled and no database yet (the service never answered): the
// rows cannot be read, the end is not held.
TEST_F(AgentSessionEnd, AgentSessionEndNotHeldWithoutScheduleOrDatabase) {
    ASSERT_TRUE(LogOn(1)) << Log();
    EXPECT_TRUE(AskLogoff(0));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(Recorded("vetoed"), 0);
    EXPECT_TRUE(Logged("AGENT: SHUTDOWN_LOGOFF_GETSTATE_DB_ERROR")) << Log();
    EXPECT_NE(access((data_ + "/KVAgent.db").c_str(), F_OK), 0) << "no database created";
}

// The host's own shutdown asks without the right to veto: even with a
// schedule the agent only logs it.
TEST_F(AgentSessionEnd, AgentSessionEndHostShutdownOnlyLogged) {
    WriteSchedule();
    ASSERT_TRUE(LogOn(0)) << Log();
    ASSERT_EQ(kill(machine_->HostPid(), SIGTERM), 0);
    EXPECT_TRUE(RecordedSoon("orderly-shutdown"));
    EXPECT_TRUE(WaitFor([&] { return Logged("AGENT: FORCE_SHUTDOWN_RESTART"); }, kPolls)) << Log();
    EXPECT_EQ(Recorded("vetoed"), 0);
    EXPECT_EQ(Log().find("SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE"), std::string::npos) << Log();
}

}  // namespace
