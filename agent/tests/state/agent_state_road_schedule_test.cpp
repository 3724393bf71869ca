// A backup scheduled through the account's agent on the installation, as a
// person does it: the main window's Backup link, Schedule in the backup-type
// dialog, a later start chosen in the schedule dialog and OK, all through the
// X server. The saved schedule reaches the runner (0x50) and the main window
// shows it; when the runner starts the backup at its time and tells the agent
// (0x40), the agent follows the real service's backup to its end.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installed_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr const char* kScheduleSaved = "5100";
// A one-time backup due long after the test: 22 bytes as the dialog writes.
constexpr const char* kLaterSchedule = "31:12:2099:09:30:OTB\r\n";

class AgentStateRoadSchedule : public InstalledAgent {
protected:
    // The box or dialog of the class the agent showed last, with its answer.
    static std::optional<BoxReport> LastOf(const AgentDriverClient& agent,
                                           const std::string& className) {
        std::optional<BoxReport> last;
        for (const BoxReport& box : agent.Boxes()) {
            if (box.className == className) {
                last = box;
            }
        }
        return last;
    }

    // The agent's icon set and its first main state shown, the runner linked.
    void WaitForStartUp(const AgentDriverClient& agent) {
        ASSERT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kServiceBackupPolls))
            << AgentLog();
        ASSERT_TRUE(
            WaitFor([&] { return AgentLog().find("AGENT: GET_MAINSTATE") != std::string::npos; },
                    kServiceBackupPolls))
            << AgentLog();
        ASSERT_TRUE(runner_->WaitForClients(1));
    }

    static std::optional<WindowReport> ShownLink(const std::vector<WindowReport>& windows,
                                                 const std::string& label) {
        for (const WindowReport& window : OfClass(windows, "ColouredLink")) {
            if (window.label == label && window.shown && window.enabled) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The information box with this text, once open, answered OK.
    void AnswerOpenBox(const AgentDriverClient& agent, const std::string& text) {
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const BoxReport& box : agent.Boxes()) {
                    if (box.answer == "open" && box.message.find(text) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            kInstalledAgentPolls))
            << AgentLog() << BoxesSeen(agent);
        ASSERT_TRUE(agent.Dismiss("ok"));
    }

    // A left click on the tray icon shows the main window.
    std::vector<WindowReport> ShowMainWindow(const AgentDriverClient& agent) {
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(1012, 16, 1), &status);
        EXPECT_EQ(status, 0);
        std::string className;
        WaitFor(
            [&] {
                // The one top-level window with links: its menu's.
                std::string topLevel;
                bool shown = false;
                for (const WindowReport& window : agent.Windows()) {
                    if (window.depth == 0) {
                        topLevel = window.className;
                        shown = window.shown;
                    } else if (shown && window.className == "ColouredLink") {
                        className = topLevel;
                        return true;
                    }
                }
                return false;
            },
            kInstalledAgentPolls);
        return className.empty() ? std::vector<WindowReport>()
                                 : WaitForSettledDialog(agent, className);
    }

    // The date choice's next item ("1 Day Later"), chosen in its popup list
    // with the keyboard; true once the dialog's date text changed.
    bool ChooseNextDay(const AgentDriverClient& agent, const WindowReport& dateChoice) {
        const std::set<std::string> before =
            StaticTexts(TopLevelWindows(agent.Windows(), "ScheduleBackup"));
        const auto changed = [&] {
            return StaticTexts(TopLevelWindows(agent.Windows(), "ScheduleBackup")) != before;
        };
        // The popup takes keys only once it is mapped: each try waits for it
        // by looking for a changed text after the keys, and closes a popup
        // left open before the next.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!ClickInside(dateChoice)) {
                return false;
            }
            WaitFor([] { return false; }, 200 * (attempt + 1));
            gui_.Key("Down");
            gui_.Key("Return");
            if (WaitFor(changed, 2000)) {
                return true;
            }
            gui_.Key("Escape");
        }
        return false;
    }
};

// Backup, Schedule, tomorrow at 00:00 and OK: the file holds the 22-byte
// line, the runner is told 50 00 00 00 00 00 and the main window shows the
// enabled schedule. At its time the runner removes the file, starts the
// backup and sends 0x40: the agent follows the backup (in progress, then
// completed) after the message.
TEST_P(AgentStateRoadSchedule, ScheduledThroughTheWindowThenStartedByTheRunner) {
    AgentDriverClient agent = StartAgentAsUser();
    ASSERT_NO_FATAL_FAILURE(WaitForStartUp(agent));
    const size_t messagesBefore = runner_->Messages().size();

    std::vector<WindowReport> main = ShowMainWindow(agent);
    ASSERT_FALSE(main.empty()) << AgentLog();
    const std::optional<WindowReport> backupLink = ShownLink(main, "Backup");
    ASSERT_TRUE(backupLink.has_value()) << AgentLog();
    ASSERT_TRUE(ClickInside(*backupLink));

    const std::vector<WindowReport> backupType = WaitForSettledDialog(agent, "backUp");
    ASSERT_FALSE(backupType.empty()) << AgentLog() << BoxesSeen(agent);
    const std::vector<WindowReport> choices = OfClass(backupType, "wxBitmapButton");
    ASSERT_EQ(choices.size(), 3u) << "one time, protection, schedule";
    ASSERT_TRUE(ClickInside(choices[2]));

    const std::vector<WindowReport> schedule = WaitForSettledDialog(agent, "ScheduleBackup");
    ASSERT_FALSE(schedule.empty()) << AgentLog() << BoxesSeen(agent);
    const std::vector<WindowReport> scheduleChoices = OfClass(schedule, "wxChoice");
    ASSERT_EQ(scheduleChoices.size(), 3u) << "date, hour, minute";
    ASSERT_TRUE(ChooseNextDay(agent, scheduleChoices[0])) << AgentLog();
    std::optional<WindowReport> ok;
    for (const WindowReport& window : OfClass(schedule, "wxButton")) {
        if (window.label == "&OK" || window.label == "OK" || window.label == "_OK") {
            ok = window;
        }
    }
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ClickInside(*ok));

    ASSERT_NO_FATAL_FAILURE(AnswerOpenBox(agent, "Backup schedule saved."));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::optional<BoxReport> dialog = LastOf(agent, "ScheduleBackup");
            return dialog && dialog->answer == kScheduleSaved;
        },
        kInstalledAgentPolls))
        << BoxesSeen(agent);

    const std::string line = kv::testing::ReadText(ScheduleFile());
    EXPECT_EQ(line.size(), 22u) << line;
    EXPECT_EQ(line.substr(line.size() - 5), "OTB\r\n") << line;

    ASSERT_TRUE(runner_->WaitForMessages(messagesBefore + 1)) << AgentLog();
    const RunnerMessage reload = {kReloadSchedulesCode, 0, 0, 0, 0, 0};
    EXPECT_EQ(runner_->Messages()[messagesBefore], reload);

    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<WindowReport> windows = agent.Windows();
            return Shows(windows, "wxStaticText", "Backup Schedule Enabled") &&
                   !ShownTextHolding(windows, "Status: Backup Schedule Enabled").empty();
        },
        kInstalledAgentPolls))
        << AgentLog();
    const std::vector<WindowReport> shown = agent.Windows();
    EXPECT_TRUE(Shows(shown, "wxStaticText", "System not Protected"));
    EXPECT_TRUE(Shows(shown, "ColouredLink", "Delete Schedule"));
    EXPECT_NE(ShownTextHolding(shown, "Backup Type: One Time Backup"), "");
    EXPECT_TRUE(WaitFor([&] { return gui_.WindowShown("^Korvane Agent$"); }, kInstalledAgentPolls));
    Shot("agent-road-schedule-enabled-en.png");

    // The runner at the schedule's time: file gone, backup started, 0x40.
    HoldBackupEnd();
    ASSERT_TRUE(runner_->StartScheduledBackup("bstat")) << Log();
    EXPECT_FALSE(std::filesystem::exists(ScheduleFile()));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<WindowReport> windows = agent.Windows();
            return !ShownTextHolding(windows, "Percent Done: ").empty() &&
                   Shows(windows, "wxStaticText", "Backup in Progress...");
        },
        kServiceBackupPolls))
        << AgentLog();
    Shot("agent-road-schedule-started-en.png");
    std::string log = AgentLog();
    const size_t message = log.find("AGENT: SOCKET_MSG SCHEDULE_BSI_START");
    ASSERT_NE(message, std::string::npos) << log;
    EXPECT_LT(message, log.find("AGENT: BSI_THREAD_ENTRY", message)) << log;

    ReleaseBackupEnd();
    ASSERT_TRUE(WaitFor(
        [&] { return !ShownTextHolding(agent.Windows(), "Status: Backup Completed").empty(); },
        kServiceBackupPolls))
        << AgentLog();
    EXPECT_EQ(WaitForBackupEnd().state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
}

// A schedule the agent finds at its start: Delete Schedule clicked in the
// main window removes the file, tells the runner 50 00 00 00 00 00 and shows
// the state without it.
TEST_P(AgentStateRoadSchedule, DeletedThroughTheWindow) {
    std::ofstream(ScheduleFile(), std::ios::binary) << kLaterSchedule;
    AgentDriverClient agent = StartAgentAsUser();
    ASSERT_NO_FATAL_FAILURE(WaitForStartUp(agent));
    const size_t messagesBefore = runner_->Messages().size();
    ASSERT_TRUE(WaitFor(
        [&] { return !ShownTextHolding(agent.Windows(), "Schedule: 31 Dec 2099, 09:30").empty(); },
        kInstalledAgentPolls))
        << AgentLog();

    const std::vector<WindowReport> main = ShowMainWindow(agent);
    ASSERT_FALSE(main.empty()) << AgentLog();
    const std::optional<WindowReport> deleteLink = ShownLink(main, "Delete Schedule");
    ASSERT_TRUE(deleteLink.has_value()) << AgentLog();
    ASSERT_TRUE(ClickInside(*deleteLink));
    ASSERT_NO_FATAL_FAILURE(AnswerOpenBox(agent, "Backup schedule deleted."));

    EXPECT_FALSE(std::filesystem::exists(ScheduleFile()));
    ASSERT_TRUE(runner_->WaitForMessages(messagesBefore + 1)) << AgentLog();
    const RunnerMessage reload = {kReloadSchedulesCode, 0, 0, 0, 0, 0};
    EXPECT_EQ(runner_->Messages()[messagesBefore], reload);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<WindowReport> windows = agent.Windows();
            return Shows(windows, "wxStaticText", "Please create a new backup") &&
                   !ShownLink(windows, "Delete Schedule").has_value();
        },
        kInstalledAgentPolls))
        << AgentLog();
    EXPECT_TRUE(Shows(agent.Windows(), "wxStaticText", "System not Protected"));
    EXPECT_NE(AgentLog().find("AGENT: BSI_SCHEDULE_CFG_DELETE OK"), std::string::npos)
        << AgentLog();
    Shot("agent-road-schedule-deleted-en.png");
}

// The enabled schedule as the agent shows it in Japanese: the date in the
// Japanese form, the file as it was.
TEST_P(AgentStateRoadSchedule, EnabledScheduleInJapanese) {
    std::ofstream(ScheduleFile(), std::ios::binary) << kLaterSchedule;
    AgentDriverClient agent = StartAgentAsUser({"-a"}, {"LANG=ja_JP.UTF-8"});
    ASSERT_NO_FATAL_FAILURE(WaitForStartUp(agent));
    ASSERT_EQ(agent.Flags()["UiLanguage"], "ja_JP");
    ASSERT_TRUE(
        WaitFor([&] { return !ShownTextHolding(agent.Windows(), "2099/12/31, 09:30").empty(); },
                kInstalledAgentPolls))
        << AgentLog();
    ASSERT_FALSE(ShowMainWindow(agent).empty()) << AgentLog();
    Shot("agent-road-schedule-enabled-ja_JP.png");
    EXPECT_EQ(kv::testing::ReadText(ScheduleFile()), kLaterSchedule);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadSchedule, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
