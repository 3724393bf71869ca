// The agent's frame through its driven build: the tray host found after the
// agent started, the boxes the driver records and ends, and the language
// chooser's rows shown whole.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/shell_command.h>
#include <unistd.h>
#include <wxwin/registry_config.h>

#include <algorithm>
#include <string>

#include "driven_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::ShellQuoted;
using kv::testing::WaitFor;

const char kLoadingTooltip[] = "Korvane Agent\nLoading Agent";

// An agent started before the tray host waits for it: once trayer runs the
// icon comes, with the loading tooltip, and no warning is shown.
class AgentDrivenLateTray : public DrivenAgentTest {
protected:
    AgentDrivenLateTray() : DrivenAgentTest({.tray = false}) {}
};

TEST_F(AgentDrivenLateTray, AgentDrivenIconComesWithLateTrayHost) {
    AgentDriverClient agent = StartAgent();
    // The banner is written before the main window waits for the tray.
    ASSERT_TRUE(WaitFor([&] { return Log().find("---------- Korvane") != std::string::npos; },
                        kAgentStartPolls));
    EXPECT_EQ(gui_.TrayIconCount(), -1) << "no tray host yet";
    ASSERT_TRUE(gui_.StartTray());
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentToolPolls)) << Log();
    std::map<std::string, std::string> tray = agent.Tray();
    EXPECT_EQ(tray["icon"], "0");
    EXPECT_EQ(tray["tooltip"], kLoadingTooltip);
    EXPECT_EQ(tray["installed"], "1");
    EXPECT_EQ(tray["available"], "1");
    EXPECT_EQ(agent.Flags()["TrayIconFailed"], "0");
    EXPECT_TRUE(agent.Boxes().empty()) << "no warning";
    EXPECT_EQ(Log().find("SYSTRAY_ICON_ERR"), std::string::npos) << Log();
    // The driver's own screenshot is the screen as the agent's display has it.
    std::string shot = data_ + "/driver-shot.png";
    ASSERT_TRUE(agent.Shot(shot));
    int status = -1;
    EXPECT_EQ(kv::testing::RunShell("identify -format %wx%h " + ShellQuoted(shot), &status),
              "1024x768");
}

class AgentDriven : public DrivenAgentTest {
protected:
    AgentDriverClient StartWithTray() {
        AgentDriverClient agent = StartAgent();
        EXPECT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentToolPolls)) << Log();
        EXPECT_TRUE(agent.Ping());
        return agent;
    }

    // The box that is open, once there is one.
    static BoxReport OpenBox(const AgentDriverClient& agent) {
        BoxReport open;
        WaitFor(
            [&] {
                for (const BoxReport& box : agent.Boxes()) {
                    if (box.answer == "open") {
                        open = box;
                        return true;
                    }
                }
                return false;
            },
            kAgentToolPolls);
        return open;
    }

    // Right-click on the icon, then the menu's item counted from its last.
    void ChooseFromTrayMenu(int upFromLast) {
        // The icon takes clicks once trayer has embedded it and the menu
        // holds the keyboard once drawn: wait until it is.
        ASSERT_TRUE(ClickAt(1012, 16, 3));
        std::string shot = data_ + "/menu.png";
        ASSERT_TRUE(WaitFor(
            [&] {
                int status = -1;
                gui_.Screenshot(shot);
                std::string out = kv::testing::RunShell(
                    "convert " + ShellQuoted(shot) + " -crop 160x90+860+20 -format %k info:",
                    &status);
                return status == 0 && atoi(out.c_str()) > 2;
            },
            kAgentToolPolls / 10));
        for (int i = 0; i < upFromLast; ++i) {
            ASSERT_TRUE(gui_.Key("Up"));
        }
        ASSERT_TRUE(gui_.Key("Return"));
    }
};

// A box shown before the main loop (a second agent without -a) is recorded
// with its texts and ended through the driver; a box answered in advance
// never shows and is recorded with its answer.
TEST_F(AgentDriven, AgentDrivenBoxesRecordedAndAnswered) {
    AgentDriverClient first = StartWithTray();
    AgentDriverClient second = StartAgent({});
    BoxReport box = OpenBox(second);
    EXPECT_EQ(box.title, "Korvane Agent: Information");
    EXPECT_EQ(box.message, "Korvane Agent is already running.");
    // The box is recorded as it opens; the server maps it a moment later.
    EXPECT_TRUE(
        WaitFor([&] { return gui_.WindowShown("^Korvane Agent: Information$"); }, kAgentToolPolls));
    ASSERT_TRUE(second.Dismiss("ok"));
    EXPECT_NE(EndOf(second), -1) << "the second agent ends";

    // Exit answered No in advance: the question never shows, the agent stays.
    ASSERT_TRUE(first.AnswerNext("no"));
    ChooseFromTrayMenu(1);
    ASSERT_TRUE(WaitFor([&] { return first.Boxes().size() == 1; }, kAgentToolPolls));
    BoxReport question = first.Boxes()[0];
    EXPECT_EQ(question.title, "Korvane Agent: Question");
    EXPECT_EQ(question.message.rfind("Do you really want to exit Korvane Agent?\n\n\nNote:", 0), 0u)
        << question.message;
    EXPECT_EQ(question.answer, std::to_string(wxID_NO));
    EXPECT_FALSE(gui_.WindowShown("^Korvane Agent: Question$"));
    EXPECT_TRUE(first.Ping()) << "No leaves the agent running";
    // The box is recorded when it is asked for; the agent is idle again once
    // its answer has come back.
    EXPECT_TRUE(WaitFor([&] { return first.Flags()["AgentIdle"] == "1"; }, kAgentToolPolls));
}

// The main window is centred on the screen, at the size the agent gives it,
// whichever way it is opened (from a notice, from the tray icon).
TEST_F(AgentDriven, AgentDrivenMainWindowCentred) {
    AgentDriverClient agent = StartWithTray();
    ASSERT_TRUE(agent.Notify(1001, 60, "Korvane Agent: System not Protected", "No backup yet."));
    std::vector<NoticeReport> notices;
    ASSERT_TRUE(WaitFor(
        [&] {
            notices = agent.Notices();
            return notices.size() == 1 && notices[0].shown;
        },
        kAgentToolPolls));
    ASSERT_TRUE(ClickAt(notices[0].x + notices[0].width / 2, notices[0].y + notices[0].height / 2));
    WindowReport main;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const WindowReport& window : agent.Windows()) {
                if (window.depth == 0 && window.shown && window.label == "Korvane Agent") {
                    main = window;
                    return true;
                }
            }
            return false;
        },
        kAgentToolPolls));
    // The harness's screen is 1024 x 768, all of it the work area.
    EXPECT_NEAR(main.x + main.width / 2, 512, 1) << main.x << "," << main.y;
    EXPECT_NEAR(main.y + main.height / 2, 384, 1) << main.x << "," << main.y;
    EXPECT_GT(main.x, 0);
    EXPECT_GT(main.y, 0);
}

// The language chooser shows each of its rows whole, English and Japanese.
class AgentDrivenChooser : public AgentDriven, public ::testing::WithParamInterface<const char*> {};

TEST_P(AgentDrivenChooser, AgentDrivenLanguageChooserRowsWhole) {
    std::string language = GetParam();
    if (language == "ja_JP") {
        kv::wxwin::RegistryConfig config("KorvaneAgent", "Pellark");
        ASSERT_TRUE(config.Write("wxTranslation_Language", 429L));
    }
    AgentDriverClient agent = StartWithTray();
    // The stored choice is the language the agent runs in.
    EXPECT_EQ(agent.Flags()["UiLanguage"], language == "ja_JP" ? "ja_JP" : "en_US");
    // From the bottom: Exit, Save Diagnostics File, Change Language.
    ChooseFromTrayMenu(3);
    BoxReport chooser = OpenBox(agent);
    EXPECT_EQ(chooser.className, "wxSingleChoiceDialog");
    WindowReport list;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const WindowReport& window : agent.Windows()) {
                if (window.className == "wxListBox" && window.shown && window.rows > 0) {
                    list = window;
                    return true;
                }
            }
            return false;
        },
        kAgentToolPolls));
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_NE(std::find(list.items.begin(), list.items.end(), "Chinese (Traditional)"),
              list.items.end());
    EXPECT_NE(std::find(list.items.begin(), list.items.end(), "Japanese (Japan)"),
              list.items.end());
    EXPECT_GE(list.rows, 3) << "rows shown whole";
    Shot("agent-language-chooser-" + language + ".png");
    ASSERT_TRUE(agent.Dismiss("cancel"));
    EXPECT_TRUE(WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kAgentToolPolls));
    kv::wxwin::RegistryConfig config("KorvaneAgent", "Pellark");
    long stored = -1;
    config.Read("wxTranslation_Language", &stored);
    EXPECT_EQ(stored, language == "ja_JP" ? 429L : -1L) << "Cancel stores nothing";
}

INSTANTIATE_TEST_SUITE_P(Languages, AgentDrivenChooser, ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent::testing
