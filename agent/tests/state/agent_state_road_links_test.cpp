// The main window of the account's agent on a configured installation, used
// as a person uses it: the window opened from the tray icon, its links and the
// dialogs' buttons clicked through the X server. The never-backed-up display
// with the agent's labels, the refusals a schedule brings, Options' Apply
// telling the runner to reload its schedules, and About's OK.
#include <kvStateDb.h>
#include <sys/stat.h>
#include <win32/wtext.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_entry_session.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr int kAboutOk = 10011;
constexpr int kOptionsSavedNoRestart = 9091;

// The never-backed-up display as a person reads it in each language.
struct NeverBackedUpTexts {
    const char* name;
    const char* environment;  // the account's LANG
    const char* detail;
    const char* actionLink;
};

constexpr NeverBackedUpTexts kEnglish{
    "en", "LANG=C", "System is not protected.\n\nClick Backup or the link below.", "Create Backup"};
constexpr NeverBackedUpTexts kJapanese{
    "ja_JP", "LANG=ja_JP.UTF-8",
    "システムは保護されていません。\n\n[バックアップ] または下のリンクをクリックしてください。",
    "バックアップの作成"};

class AgentStateRoadLinks : public RunEntrySession {
protected:
    // The agent of the configured installation once its start-up check
    // passed (the log's rotation timer runs from then on).
    AgentDriverClient StartReadyAgent(const std::string& environment) {
        AgentDriverClient agent = StartAgentAsUser({"-a"}, {environment});
        EXPECT_TRUE(WaitFor([&] { return LoggedLine("AGENT: ROTATELOG_TIMER_START"); },
                            kInstalledAgentPolls))
            << AgentLog();
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kInstalledAgentPolls))
            << AgentLog();
        return agent;
    }

    static std::optional<WindowReport> Control(const AgentDriverClient& agent,
                                               const std::string& className,
                                               const std::string& label) {
        for (const WindowReport& window : agent.Windows()) {
            if (window.className == className && window.label == label && window.shown) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The box or dialog shown now whose message, or else class, holds the
    // text; its index in the agent's record.
    static std::optional<size_t> OpenBox(const AgentDriverClient& agent, const std::string& text) {
        const std::vector<BoxReport> boxes = agent.Boxes();
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].answer == "open" &&
                (boxes[i].message.find(text) != std::string::npos || boxes[i].className == text)) {
                return i;
            }
        }
        return std::nullopt;
    }
    static std::optional<size_t> WaitForOpenBox(const AgentDriverClient& agent,
                                                const std::string& text) {
        std::optional<size_t> index;
        WaitFor([&] { return (index = OpenBox(agent, text)).has_value(); }, kInstalledAgentPolls);
        return index;
    }
    static std::string AnswerOf(const AgentDriverClient& agent, size_t index) {
        const std::vector<BoxReport> boxes = agent.Boxes();
        return index < boxes.size() ? boxes[index].answer : std::string();
    }
    static bool WaitForAnswer(const AgentDriverClient& agent, size_t index) {
        return WaitFor(
            [&] {
                const std::string answer = AnswerOf(agent, index);
                return !answer.empty() && answer != "open";
            },
            kInstalledAgentPolls);
    }

    // The information box's OK button, pressed by its label once the box
    // shows.
    bool ClickInformationBoxOk(const std::string& title) {
        int x = 0, y = 0, width = 0, height = 0;
        if (!WaitFor([&] { return Geometry(title, &x, &y, &width, &height); },
                     kInstalledAgentPolls)) {
            return false;
        }
        return gui_.PressButton("^" + title + "$", 'o');
    }
    static bool Geometry(const std::string& title, int* x, int* y, int* width, int* height) {
        int status = -1;
        const std::string out = kv::testing::RunOnDisplay(
            "xdotool search --onlyvisible --name " + kv::testing::ShellQuoted("^" + title + "$") +
                " getwindowgeometry --shell 2>/dev/null | head -6",
            &status);
        return sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", x, y, width,
                      height) == 4 &&
               *width > 1;
    }

    static bool ShownDialogNow(const AgentDriverClient& agent, const std::string& className) {
        for (const WindowReport& window : agent.Windows()) {
            if (window.depth == 0 && window.className == className && window.shown) {
                return true;
            }
        }
        return false;
    }

    bool ClickButton(const std::vector<WindowReport>& dialog, const std::string& label) {
        for (const WindowReport& window : dialog) {
            std::string shown = window.label;
            std::erase(shown, '&');  // the mnemonic's mark
            if (window.className == "wxButton" && shown == label) {
                return gui_.Click(window.x + window.width / 2, window.y + window.height / 2);
            }
        }
        ADD_FAILURE() << "no button " << label;
        return false;
    }

    void PutSchedule() {
        const std::string path = ScheduleFile();
        std::ofstream(path, std::ios::binary) << "31:12:2099:09:30:OTB\r\n";
        chmod(path.c_str(), 0666);
    }

    // The agent's name and server as the config row holds them.
    std::vector<std::string> ConfiguredLabels() const {
        ZQSDB_DBHANDLE db = nullptr;
        auto config = std::make_unique<DbConfigRow>();
        EXPECT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        EXPECT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
        ZQSDB_closeDB(&db);
        return {kv::ToUtf8(config->client), kv::ToUtf8(config->server)};
    }

    // The service ready on the configured installation that never backed
    // up: the never-backed-up display with the agent's name and server.
    void ServiceReadyShowsNeverBackedUp(const NeverBackedUpTexts& texts) {
        AgentDriverClient agent = StartReadyAgent(texts.environment);
        ASSERT_TRUE(ShowMainWindowFromTray(agent)) << AgentLog();
        EXPECT_TRUE(LoggedLine("AGENT: BSICIB_NOSTATE")) << AgentLog();
        EXPECT_TRUE(Control(agent, "wxStaticText", texts.detail).has_value());
        EXPECT_TRUE(Control(agent, "ColouredLink", texts.actionLink).has_value());
        for (const std::string& label : ConfiguredLabels()) {
            EXPECT_TRUE(Control(agent, "wxStaticText", label).has_value()) << label;
        }
        Shot(std::string("agent-road-N2-") + texts.name + ".png");
    }
};

TEST_P(AgentStateRoadLinks, ServiceReadyShowsNeverBackedUpWithTheLabels) {
    ServiceReadyShowsNeverBackedUp(kEnglish);
}

TEST_P(AgentStateRoadLinks, ServiceReadyShowsNeverBackedUpWithTheLabelsInJapanese) {
    ServiceReadyShowsNeverBackedUp(kJapanese);
}

// A schedule's refusal of a link in each language: the link's label and the
// box's sentence.
struct RefusalTexts {
    const char* link;
    const char* refusal;
    const char* shot;
};

constexpr RefusalTexts kEnglishRefusals[] = {
    {"Settings", "To re-configure Korvane Agent, please delete existing backup schedule.",
     "agent-road-settings-refused-en.png"},
    {"Options", "To change Korvane Agent Options, please delete existing backup schedule.",
     "agent-road-options-refused-en.png"},
};
constexpr RefusalTexts kJapaneseRefusals[] = {
    {"設定",
     "Korvane エージェントを設定し直すには、既存のバックアップ "
     "スケジュールを削除してください。",
     "agent-road-settings-refused-ja_JP.png"},
    {"オプション",
     "Korvane エージェントのオプションを変更するには、既存のバックアップ "
     "スケジュールを削除してください。",
     "agent-road-options-refused-ja_JP.png"},
};

class AgentStateRoadLinksRefusals : public AgentStateRoadLinks {
protected:
    // With a schedule set, Settings and Options each show their refusal box
    // and open no dialog; its OK ends it.
    void ScheduleRefuses(const char* environment, const RefusalTexts (&cases)[2]) {
        PutSchedule();
        AgentDriverClient agent = StartReadyAgent(environment);
        ASSERT_TRUE(ShowMainWindowFromTray(agent)) << AgentLog();
        for (const RefusalTexts& c : cases) {
            SCOPED_TRACE(c.link);
            ASSERT_TRUE(ClickShownLink(agent, c.link));
            const std::optional<size_t> box = WaitForOpenBox(agent, c.refusal);
            ASSERT_TRUE(box.has_value()) << BoxesSeen(agent) << AgentLog();
            const std::string title = agent.Boxes()[*box].title;
            ASSERT_TRUE(
                WaitFor([&] { return gui_.WindowShown("^" + title + "$"); }, kInstalledAgentPolls));
            Shot(c.shot);
            ASSERT_TRUE(ClickInformationBoxOk(title));
            ASSERT_TRUE(WaitForAnswer(agent, *box)) << BoxesSeen(agent);
            EXPECT_TRUE(
                WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kInstalledAgentPolls));
        }
        for (const BoxReport& box : agent.Boxes()) {
            EXPECT_NE(box.className, "configure") << "Settings opened despite the schedule";
            EXPECT_NE(box.className, "options") << "Options opened despite the schedule";
        }
        EXPECT_TRUE(runner_->Messages().empty());
    }
};

TEST_P(AgentStateRoadLinksRefusals, ScheduleRefusesSettingsAndOptions) {
    ScheduleRefuses(kEnglish.environment, kEnglishRefusals);
}

TEST_P(AgentStateRoadLinksRefusals, ScheduleRefusesSettingsAndOptionsInJapanese) {
    ScheduleRefuses(kJapanese.environment, kJapaneseRefusals);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadLinksRefusals, ::testing::Values(1));

// Options' Apply with nothing changed needs no restart: the runner is told
// to reload its schedules (0x50 and five zero bytes).
TEST_P(AgentStateRoadLinks, OptionsApplyTellsTheRunnerToReload) {
    AgentDriverClient agent = StartReadyAgent(kEnglish.environment);
    ASSERT_TRUE(ShowMainWindowFromTray(agent)) << AgentLog();
    ASSERT_TRUE(ClickShownLink(agent, "Options"));
    const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, "options");
    ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
    const std::optional<size_t> index = OpenBox(agent, "options");
    ASSERT_TRUE(index.has_value()) << BoxesSeen(agent);
    Shot("agent-road-options-en.png");
    ASSERT_TRUE(ClickButton(dialog, "Apply"));
    ASSERT_TRUE(WaitForAnswer(agent, *index)) << BoxesSeen(agent);
    EXPECT_EQ(AnswerOf(agent, *index), std::to_string(kOptionsSavedNoRestart));
    ASSERT_TRUE(runner_->WaitForMessages(1)) << AgentLog();
    ASSERT_EQ(runner_->Messages().size(), 1u);
    const RunnerMessage expected = {kReloadSchedulesCode, 0, 0, 0, 0, 0};
    EXPECT_EQ(runner_->Messages()[0], expected);
    EXPECT_TRUE(LoggedLine("AGENT: KV_OPTIONS_SAVED")) << AgentLog();
}

// About opens from its link and its OK ends it with its own id.
TEST_P(AgentStateRoadLinks, AboutOpensAndItsOkReturns) {
    AgentDriverClient agent = StartReadyAgent(kEnglish.environment);
    ASSERT_TRUE(ShowMainWindowFromTray(agent)) << AgentLog();
    ASSERT_TRUE(ClickShownLink(agent, "About"));
    const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, "about");
    ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
    const std::optional<size_t> index = OpenBox(agent, "about");
    ASSERT_TRUE(index.has_value()) << BoxesSeen(agent);
    Shot("agent-road-about-en.png");
    ASSERT_TRUE(ClickButton(dialog, "OK"));
    ASSERT_TRUE(WaitForAnswer(agent, *index)) << BoxesSeen(agent);
    EXPECT_EQ(AnswerOf(agent, *index), std::to_string(kAboutOk));
    EXPECT_TRUE(WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kInstalledAgentPolls));
}

// The account logged on with the agent as its Run entry while the service
// runs a one-time backup: another program's log-off is vetoed, and the
// shutdown dialog tells of the backup that goes on during a log-off; its
// Cancel ends it.
TEST_P(AgentStateRoadLinks, LogOffDuringBackupIsVetoedWithTheBackupTexts) {
    const std::string socket = Home() + "/logon-driver.sock";
    ASSERT_NO_FATAL_FAILURE(LogOnDuringOneTimeBackup(socket));
    AgentDriverClient agent(socket);

    // Another program of the session asks for the log-off: vetoed.
    EXPECT_EQ(SessionCommand("logoff"), 3) << "the log-off is vetoed";
    EXPECT_TRUE(LoggedLine("AGENT: SHUTDOWN_LOGOFF_BSI_ACTIVE")) << AgentLog();
    const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, "ShutDownDialog");
    ASSERT_FALSE(dialog.empty()) << AgentLog();
    const auto holds = [&](const std::string& text) { return ShowsLabel(dialog, text); };
    EXPECT_TRUE(holds("A backup is currently in progress."));
    EXPECT_TRUE(holds("Korvane Agent backup in progress."));
    EXPECT_TRUE(
        holds("Current backup will continue to run during log off.\n"
              "You can also choose to shut down after backup completed."));
    // A log-off offers its own row only.
    EXPECT_TRUE(holds("Log off"));
    EXPECT_FALSE(holds("Shut down"));
    EXPECT_FALSE(holds("Restart"));
    EXPECT_TRUE(holds("Shut down after backup completed"));
    Shot("agent-road-logoff-backup-en.png");
    ASSERT_TRUE(ClickButton(dialog, "Cancel"));
    EXPECT_TRUE(WaitFor([&] { return ShownDialogNow(agent, "ShutDownDialog") == false; },
                        kInstalledAgentPolls));
    EXPECT_EQ(agent.Flags()["EndSessionAllowed"], "0");

    ReleaseBackupEnd();
    EXPECT_EQ(WaitForBackupEnd().state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
    EXPECT_EQ(SessionCommand("logoff", "--force"), 0);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadLinks, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
