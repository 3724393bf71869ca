// KorvaneAgent on a test machine under the GUI harness: its tray icon in
// trayer, its log's banner, one agent per machine session, the tray host
// found late, and the Japanese texts when chosen.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/shell_command.h>
#include <kvNetLink.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <win32/base.h>
#include <stdio.h>
#include <wxwin/registry_config.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent_spawn.h"

using kv::testing::GuiHarness;
using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

namespace {

// Polls of 5 ms: two minutes for a GUI program to start on a loaded machine.
constexpr int kStartPolls = 24000;
// Polls that run an X tool each (tens of milliseconds apiece): a few minutes.
constexpr int kToolPolls = 2400;

class AgentFrame : public ::testing::Test {
protected:
    explicit AgentFrame(const kv::testing::GuiOptions& gui = {},
                        const kv::testing::MachineOptions& machine = {})
        : gui_(gui), machine_(machine) {}

    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        ASSERT_NO_FATAL_FAILURE(kvagent_testing::PrepareAgentFolders(
            machine_.ProgramData(), machine_.Root(), KV_AGENT_RESOURCE_DIR, data_, home_));
    }
    void TearDown() override {
        for (pid_t agent : agents_) {
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
        }
    }

    pid_t StartAgent(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KV_AGENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // The account's profile is the machine's.
        const pid_t pid =
            kvagent_testing::SpawnAgent(argv, home_, machine_.Root() + "/lsan-suppressions.txt");
        agents_.push_back(pid);
        return pid;
    }

    // The exit status once the agent ends by itself, -1 when it did not.
    int EndOf(pid_t agent) {
        int status = 0;
        if (!WaitFor([&] { return waitpid(agent, &status, WNOHANG) == agent; }, kStartPolls)) {
            return -1;
        }
        std::erase(agents_, agent);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // A window's rectangle by xdotool's search arguments; false when none.
    static bool Geometry(const std::string& search, int* x, int* y, int* width, int* height) {
        int status = -1;
        std::string out = kv::testing::RunOnDisplay(
            "xdotool search " + search + " getwindowgeometry --shell 2>/dev/null | head -6",
            &status);
        return sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", x, y, width,
                      height) == 4 &&
               *width > 1;
    }

    // Whether a box shows the picture of its kind: at its left, before its
    // text, where a box without an icon shows its bare background, the icon's
    // many colours.
    bool BoxShowsIcon(const std::string& title) {
        int x = 0, y = 0, width = 0, height = 0;
        const std::string search = "--onlyvisible --name '" + title + "'";
        if (!WaitFor([&] { return Geometry(search, &x, &y, &width, &height); }, kToolPolls)) {
            return false;
        }
        const std::string shot = data_ + "/box.png";
        auto colours = [&] {
            int status = -1;
            const std::string out =
                RunShell("convert " + ShellQuoted(shot) + " -crop 24x48+" + std::to_string(x + 8) +
                             "+" + std::to_string(y + 8) + " -format %k info:",
                         &status);
            return status == 0 ? atoi(out.c_str()) : 0;
        };
        // Drawn once the box's first drawing reached the screen.
        return WaitFor([&] { return gui_.Screenshot(shot) && colours() >= 16; }, kToolPolls / 10);
    }

    // Clicks a mapped window's point, counted from its bottom-right corner
    // when the offsets are negative.
    bool ClickIn(const std::string& search, int dx, int dy, int button = 1) {
        int x = 0, y = 0, width = 0, height = 0;
        if (!WaitFor([&] { return Geometry(search, &x, &y, &width, &height); }, kToolPolls)) {
            return false;
        }
        int px = x + (dx >= 0 ? dx : width + dx);
        int py = y + (dy >= 0 ? dy : height + dy);
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(px, py, button), &status);
        return status == 0;
    }

    // The tray icon: trayer, at the top right, holds only the agent's.
    bool ClickTrayIcon(int button) {
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(1012, 16, button), &status);
        return status == 0;
    }

    void Shot(const std::string& name) {
        std::string shot = data_ + "/" + name;
        EXPECT_TRUE(gui_.Screenshot(shot));
        RunShell("cp " + ShellQuoted(shot) + " " +
                 ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
    }

    // Right-clicks the tray icon and waits until the menu is drawn below it
    // (more than two colours where it opens).
    void OpenTrayMenu() {
        EXPECT_TRUE(ClickTrayIcon(3));
        std::string shot = data_ + "/menu.png";
        EXPECT_TRUE(WaitFor(
            [&] {
                int status = -1;
                gui_.Screenshot(shot);
                std::string out = RunShell(
                    "convert " + ShellQuoted(shot) + " -crop 160x90+860+20 -format %k info:",
                    &status);
                return status == 0 && atoi(out.c_str()) > 2;
            },
            kToolPolls / 10));
    }

    // Opens Change Language from the tray menu; true once the chooser shows.
    bool OpenLanguageChooser() {
        OpenTrayMenu();
        // From the bottom: Exit, Save Diagnostics File, Change Language.
        EXPECT_TRUE(gui_.Key("Up"));
        EXPECT_TRUE(gui_.Key("Up"));
        EXPECT_TRUE(gui_.Key("Up"));
        EXPECT_TRUE(gui_.Key("Return"));
        return WaitFor([&] { return gui_.WindowShown("Language"); }, kToolPolls);
    }

    std::string Log() const { return ReadText(data_ + "/kvagent.log"); }

    GuiHarness gui_;
    TestMachine machine_;
    std::string data_;
    std::string home_;
    std::vector<pid_t> agents_;
};

// The icon comes into trayer, the log starts with the banner and no
// database is created; a second agent with -a ends at once without a box.
TEST_F(AgentFrame, AgentFrameTrayIconAndSingleAgent) {
    // A log above 512,000 bytes is rotated before the banner.
    {
        std::ofstream big(data_ + "/kvagent.log", std::ios::binary);
        big << std::string(512001, 'x');
    }
    // The event source exists, but without allow.winevt nothing is mirrored.
    ASSERT_EQ(ZQNET_WinEvtAddSource(u"Korvane"), 0u);
    pid_t agent = StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls))
        << "icons in the tray: " << gui_.TrayIconCount() << "\n"
        << Log();
    EXPECT_NE(Log().find(" - ---------- Korvane 3.6.0.0 (build 20130222) ----------\r\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find(" - ---------- Rotated Log ----------\r\n"), 24u) << Log();
    EXPECT_EQ(ReadText(data_ + "/kvagent.old"), std::string(512001, 'x'));
    EXPECT_NE(access((data_ + "/KVAgent.db").c_str(), F_OK), 0);
    EXPECT_EQ(RunShell(std::string(KV_WINSIM_PATH) + " eventlog " + ShellQuoted(machine_.Root()))
                  .find("Korvane 3.6.0.0"),
              std::string::npos);
    EXPECT_FALSE(gui_.WindowShown("Korvane Agent"));

    pid_t second = StartAgent({"-a"});
    EXPECT_NE(EndOf(second), -1);
    EXPECT_FALSE(gui_.WindowShown("Korvane Agent: Information"));
    EXPECT_EQ(waitpid(agent, nullptr, WNOHANG), 0) << "the first agent still runs";
}

// With allow.winevt in the data folder each log line is mirrored into the
// machine's event log under the source "Korvane".
TEST_F(AgentFrame, AgentFrameMirrorsLogToEventLog) {
    ASSERT_EQ(ZQNET_WinEvtAddSource(u"Korvane"), 0u);
    { std::ofstream flag(data_ + "/allow.winevt"); }
    StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    int status = -1;
    std::string events = RunShell(
        std::string(KV_WINSIM_PATH) + " eventlog " + ShellQuoted(machine_.Root()), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(events.find("---------- Korvane 3.6.0.0 (build 20130222) ----------"),
              std::string::npos)
        << events;
}

// A request to shut down after the backup that an earlier agent left in the
// database is withdrawn at start-up.
TEST_F(AgentFrame, AgentFrameWithdrawsStaleShutdownRequest) {
    WCHAR folder[512] = {};
    ASSERT_EQ(ZQNET_getappdata(u"\\Korvane", folder), 0u);
    std::u16string path = std::u16string(folder) + u"\\KVAgent.db";
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(path.c_str(), &db), 0u);
    ASSERT_EQ(ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y"), 0u);
    ZQSDB_closeDB(&db);
    StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    ASSERT_EQ(ZQSDB_openDB(path.c_str(), &db), 0u);
    EXPECT_EQ(ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, nullptr),
              static_cast<DWORD>(ZQSDB_DB_PRIVATE_ABSENT));
    ZQSDB_closeDB(&db);
    EXPECT_EQ(Log().find("REMOVE_AUTOSHUT_DB_FAILED"), std::string::npos) << Log();
}

// An agent killed outright leaves neither lock behind: a new one starts.
TEST_F(AgentFrame, AgentFrameStartsAfterKill) {
    pid_t first = StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    kill(first, SIGKILL);
    EXPECT_EQ(EndOf(first), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() == 0; }, kToolPolls));
    pid_t second = StartAgent({"-a"});
    EXPECT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0);
}

// An agent of another session holds the machine's guard event: a new agent
// says so (not with -a) and ends.
TEST_F(AgentFrame, AgentFrameRefusesBesideAnotherSession) {
    HANDLE guard = nullptr;
    ASSERT_EQ(ZQSDB_CreateEventLow(u"Global\\QM_GUI_NO_REENTRY", &guard), 0u);
    pid_t silent = StartAgent({"-a"});
    EXPECT_NE(EndOf(silent), -1);
    EXPECT_FALSE(gui_.WindowShown("Korvane Agent: Information"));
    pid_t told = StartAgent({});
    ASSERT_TRUE(
        WaitFor([&] { return gui_.WindowShown("Korvane Agent: Information"); }, kToolPolls));
    Shot("agent-other-session.png");
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Information$", 'o'));
    EXPECT_NE(EndOf(told), -1);
    EXPECT_EQ(gui_.TrayIconCount(), 0);
    CloseHandle(guard);
}

// Without -a the second agent tells the user before it ends.
TEST_F(AgentFrame, AgentFrameSecondAgentWithoutAutoShowsBox) {
    StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    pid_t second = StartAgent({});
    EXPECT_TRUE(
        WaitFor([&] { return gui_.WindowShown("Korvane Agent: Information"); }, kToolPolls));
    Shot("agent-already-running.png");
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Information$", 'o'));
    EXPECT_NE(EndOf(second), -1);
}

// Exit from the tray menu asks first: No changes nothing, Yes ends the agent
// with its lines and code 0.
TEST_F(AgentFrame, AgentFrameExitAsksFirst) {
    pid_t agent = StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    auto askExit = [&] {
        // The menu holds the keyboard: Up reaches its last item, Exit.
        OpenTrayMenu();
        EXPECT_TRUE(gui_.Key("Up"));
        EXPECT_TRUE(gui_.Key("Return"));
        return WaitFor([&] { return gui_.WindowShown("Korvane Agent: Question"); }, kToolPolls);
    };
    ASSERT_TRUE(askExit());
    Shot("agent-exit-question.png");
    EXPECT_TRUE(BoxShowsIcon("^Korvane Agent: Question$")) << "no question icon";
    // While the box is open the menu offers no language change: its row is
    // drawn grey, no darker than half the scale.
    ASSERT_TRUE(ClickTrayIcon(3));
    std::string menu = data_ + "/menu-busy.png";
    auto darkest = [&](int row) {
        int status = -1;
        std::string out =
            RunShell("convert " + ShellQuoted(menu) + " -crop 150x14+830+" + std::to_string(row) +
                         " -colorspace gray -format '%[fx:minima.intensity]' info:",
                     &status);
        return status == 0 ? atof(out.c_str()) : -1.0;
    };
    EXPECT_TRUE(
        WaitFor([&] { return gui_.Screenshot(menu) && darkest(103) >= 0 && darkest(103) < 0.3; },
                kToolPolls / 10))
        << "the Exit row: " << darkest(103);
    EXPECT_GT(darkest(51), 0.5) << "the Change Language row";
    RunShell("cp " + ShellQuoted(menu) + " " +
             ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/agent-menu-busy.png"));
    EXPECT_TRUE(gui_.Key("Escape"));
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Question$", 'n'));
    EXPECT_TRUE(WaitFor([&] { return !gui_.WindowShown("Korvane Agent: Question"); }, kToolPolls));
    EXPECT_EQ(waitpid(agent, nullptr, WNOHANG), 0) << "No leaves the agent running";
    EXPECT_EQ(Log().find("KVAGENT_EXIT"), std::string::npos) << Log();

    ASSERT_TRUE(askExit());
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Question$", 'y'));
    EXPECT_EQ(EndOf(agent), 0);
    std::string log = Log();
    size_t exiting = log.find(" - AGENT: KVAGENT_EXITING\r\n");
    ASSERT_NE(exiting, std::string::npos) << log;
    size_t exited = log.find(" - AGENT: KVAGENT_EXIT\r\n", exiting);
    ASSERT_NE(exited, std::string::npos) << log;
    EXPECT_NE(log.find(" - AGENT: CLOSE_DB\r\n", exited), std::string::npos) << log;
}

// Change Language lists the installed catalogs ("Chinese (Traditional)" for
// zh_TW); Cancel stores nothing and shows no restart notice.
TEST_F(AgentFrame, AgentFrameLanguageChooserCancelStoresNothing) {
    StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    ASSERT_TRUE(OpenLanguageChooser());
    Shot("agent-language-chooser.png");
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(WaitFor([&] { return Geometry("--name '^Language$'", &x, &y, &width, &height); },
                        kToolPolls / 10));
    // Cancel is the left of the two buttons at the bottom.
    EXPECT_TRUE(ClickIn("--name '^Language$'", width / 4, -30));
    EXPECT_TRUE(WaitFor([&] { return !gui_.WindowShown("Language"); }, kToolPolls));
    kv::wxwin::RegistryConfig config("KorvaneAgent", "Pellark");
    long stored = -1;
    EXPECT_FALSE(config.Read("wxTranslation_Language", &stored)) << stored;
    EXPECT_FALSE(gui_.WindowShown("Korvane Agent: Information"));
    EXPECT_EQ(Log().find("CHANGED_UI_LANG"), std::string::npos) << Log();
}

// A language chosen is stored under its fixed number and the user is told to
// restart the agent.
TEST_F(AgentFrame, AgentFrameLanguageChooserStoresTheChoice) {
    StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    ASSERT_TRUE(OpenLanguageChooser());
    int x = 0, y = 0, width = 0, height = 0;
    // Its geometry once the window is placed (it can show a moment before).
    ASSERT_TRUE(WaitFor([&] { return Geometry("--name '^Language$'", &x, &y, &width, &height); },
                        kToolPolls / 10));
    // The list: Default, then the folders in the file system's order (ja_JP
    // and zh_TW); the second row is the first of them.
    EXPECT_TRUE(ClickIn("--name '^Language$'", 60, 88));
    EXPECT_TRUE(ClickIn("--name '^Language$'", width * 3 / 4, -30));
    ASSERT_TRUE(
        WaitFor([&] { return gui_.WindowShown("Korvane Agent: Information"); }, kToolPolls));
    Shot("agent-language-restart.png");
    kv::wxwin::RegistryConfig config("KorvaneAgent", "Pellark");
    long stored = -1;
    EXPECT_TRUE(config.Read("wxTranslation_Language", &stored));
    EXPECT_TRUE(stored == 429 || stored == 137) << stored;
    EXPECT_NE(Log().find(" - AGENT: CHANGED_UI_LANG\r\n"), std::string::npos) << Log();
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Information$", 'o'));
}

// With no tray host the 1,001 tries fail: a warning box, then the log lines
// and the agent ends (a clock at 50 times real time makes the tries short).
class AgentNoTray : public AgentFrame {
protected:
    AgentNoTray() : AgentFrame({.tray = false}, {.clockRate = 50}) {}
};

// The agent's boxes show the icon they ask for, as a Windows box does: the
// warning's here (the question's in AgentFrameExitAsksFirst).
TEST_F(AgentNoTray, AgentFrameFitsTheScreenBoxShowsItsIcon) {
    pid_t agent = StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("Korvane Agent: Warning"); }, kToolPolls))
        << Log();
    EXPECT_TRUE(BoxShowsIcon("^Korvane Agent: Warning$")) << "no warning icon";
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Warning$", 'o'));
    EXPECT_NE(EndOf(agent), -1);
}

TEST_F(AgentNoTray, AgentFrameNoTrayWarnsAndEnds) {
    pid_t agent = StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("Korvane Agent: Warning"); }, kToolPolls))
        << Log();
    Shot("agent-no-tray.png");
    EXPECT_TRUE(gui_.PressButton("^Korvane Agent: Warning$", 'o'));
    EXPECT_NE(EndOf(agent), -1);
    std::string log = Log();
    size_t error = log.find(" - AGENT: SYSTRAY_ICON_ERR\r\n");
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_NE(log.find(" - AGENT: AGENT_EXIT\r\n", error), std::string::npos) << log;
}

// A left click on the icon shows the main window, a right click the menu;
// English first, then Japanese once chosen in the registry.
class AgentLanguage : public AgentFrame, public ::testing::WithParamInterface<const char*> {};

TEST_P(AgentLanguage, AgentFrameTrayClicksInLanguage) {
    std::string language = GetParam();
    std::string title = "Korvane Agent";
    if (language == "stored-1") {
        // 1 stands for the English texts, whatever catalogs are installed.
        kv::wxwin::RegistryConfig config("KorvaneAgent", "Pellark");
        ASSERT_TRUE(config.Write("wxTranslation_Language", 1L));
    }
    if (language == "ja_JP") {
        kv::wxwin::RegistryConfig config("KorvaneAgent", "Pellark");
        ASSERT_TRUE(config.Write("wxTranslation_Language", 429L));
        title = "Korvane \xe3\x82\xa8\xe3\x83\xbc\xe3\x82\xb8\xe3\x82\xa7\xe3\x83\xb3\xe3\x83\x88";
    }
    StartAgent({"-a"});
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls)) << Log();
    EXPECT_FALSE(gui_.WindowShown(title));
    // The icon takes clicks once trayer has embedded it: click again while
    // the window has not come.
    int polls = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            if (polls++ % 20 == 0) {
                ClickTrayIcon(1);
            }
            return gui_.WindowShown(title);
        },
        kToolPolls))
        << title;
    Shot("agent-window-" + language + ".png");
    ASSERT_TRUE(ClickTrayIcon(3));
    // The menu opens below the icon, at the right: wait until it is drawn.
    std::string shot = data_ + "/menu.png";
    auto colours = [&] {
        int status = -1;
        std::string out = RunShell(
            "convert " + ShellQuoted(shot) + " -crop 160x90+860+20 -format %k info:", &status);
        return status == 0 ? atoi(out.c_str()) : 0;
    };
    EXPECT_TRUE(WaitFor([&] { return gui_.Screenshot(shot) && colours() > 2; }, kToolPolls / 10));
    Shot("agent-menu-" + language + ".png");
}

INSTANTIATE_TEST_SUITE_P(Languages, AgentLanguage, ::testing::Values("en", "ja_JP", "stored-1"));

}  // namespace
