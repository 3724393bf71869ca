// A one-time backup started the way a person starts it: the main window
// opened from the tray icon, a click on its Backup link, a click on the
// one-time choice of the backup-type dialog. The real service takes the
// request, the agent follows the backup to its end and the server keeps the
// volume's image. On battery power the warning comes after the choice.
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installed_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr const char* kMainWindowTitle = "Korvane Agent";
constexpr const char* kProtectionResult = "10002";
constexpr const char* kScheduleResult = "10047";
constexpr const char* kScheduleClass = "ScheduleBackup";
constexpr const char* kScheduleCancelResult = "5101";
constexpr const char* kBatteryWarning = "Please plug in AC power adaptor.";

// The "Last Sync: " line of the detail the window shows (empty when none).
std::string LastSyncLineShown(const AgentDriverClient& agent) {
    const std::string detail = TextHolding(agent, "Last Sync: ");
    const size_t start = detail.find("Last Sync: ");
    if (start == std::string::npos) {
        return std::string();
    }
    return detail.substr(start, detail.find('\n', start) - start);
}

class AgentStateRoadBackup : public InstalledAgent {
protected:
    using InstalledAgent::InstalledAgent;

    // The agent started, its start-up check passed and its tray icon set.
    AgentDriverClient StartIdleAgent() { return StartAgentPastStartUpCheck(kServiceBackupPolls); }

    // Whether the sync stream the server held reached the server whole (it
    // fails when the hold outlasts the client's close, and is sent again).
    bool HeldSyncCompleted() const {
        std::istringstream lines(testbed_.CommandLog());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"command\": \"qmeupdc ") != std::string::npos &&
                line.find("\"held\": ") != std::string::npos) {
                return line.find("\"outcome\": \"image complete\"") != std::string::npos;
            }
        }
        return false;
    }

    // The main window's Backup link clicked, then the one-time choice of the
    // backup-type dialog that it opens.
    void ChooseOneTimeBackup(const AgentDriverClient& agent) {
        ChooseBackupType(agent, 0, kOneTimeResult);
    }

    // The main window's Backup link clicked, then the backup-type dialog's
    // picture button `choice` (0 one time, 1 protection), which ends it with
    // `result`.
    void ChooseBackupType(const AgentDriverClient& agent, size_t choice, const char* result) {
        ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, kMainWindowTitle));
        std::optional<WindowReport> link;
        for (const WindowReport& window : agent.Windows()) {
            if (window.className == "ColouredLink" && window.label == "Backup" && window.shown &&
                window.enabled) {
                link = window;
            }
        }
        ASSERT_TRUE(link.has_value()) << AgentLog();
        ASSERT_TRUE(ClickInside(*link));
        const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, kBackupTypeClass);
        ASSERT_FALSE(dialog.empty()) << AgentLog();
        std::vector<WindowReport> choices;
        for (const WindowReport& window : dialog) {
            if (window.className == "wxBitmapButton") {
                choices.push_back(window);
            }
        }
        ASSERT_GT(choices.size(), choice);
        ASSERT_TRUE(ClickInside(choices[choice]));
        // The last backup-type dialog, the one just clicked.
        ASSERT_TRUE(WaitFor([&] { return LastAnswerOf(agent, kBackupTypeClass) == result; },
                            kInstalledAgentPolls))
            << AgentLog();
    }

    // The service took the one-time request: the agent's window is hidden
    // and the service runs the backup.
    void ExpectRequestTaken(const AgentDriverClient& agent) {
        ASSERT_TRUE(WaitFor(
            [&] { return AgentLog().find("AGENT: START_BSI_STATIC_EVT") != std::string::npos; },
            kServiceBackupPolls))
            << AgentLog();
        EXPECT_EQ(AgentLog().find("AGENT: BSI_STATIC_EVT_FAILED"), std::string::npos);
        EXPECT_TRUE(
            WaitFor([&] { return !TopLevelShown(agent, kMainWindowTitle); }, kInstalledAgentPolls));
        EXPECT_TRUE(WaitFor(
            [&] {
                const UINT32 state = ReadStateRows().state.state;
                return state == ZQSDB_STATEMAN_BSI;
            },
            kServiceBackupPolls))
            << Log();
    }

    // The backup's end: the completed display and its notice, the thread
    // ended, the server holding the volume's image.
    void ExpectBackupCompleted(const AgentDriverClient& agent, const std::string& shot) {
        ASSERT_NO_FATAL_FAILURE(ExpectOneTimeBackupCompleted(agent));
        if (!shot.empty()) {
            Shot(shot);
        }
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["icon"] == "1"; }, kServiceBackupPolls));
        EXPECT_TRUE(WaitFor(
            [&] { return AgentLog().find("AGENT: BSI_THREAD_TERMINATED") != std::string::npos; },
            kServiceBackupPolls));
        ExpectImageHoldsTheFiles();
    }
};

// On mains power: no warning; the request taken, the window hidden, the
// tray blinking between the two backup icons, the progress display with the
// row's percent and data, then the completed display and its notice.
TEST_P(AgentStateRoadBackup, OneTimeBackupClickedFromTheMainWindow) {
    HoldBackupEnd();
    AgentDriverClient agent = StartIdleAgent();
    const size_t boxesBefore = agent.Boxes().size();
    ASSERT_NO_FATAL_FAILURE(ChooseOneTimeBackup(agent));
    ASSERT_NO_FATAL_FAILURE(ExpectRequestTaken(agent));
    for (size_t i = boxesBefore; i < agent.Boxes().size(); ++i) {
        EXPECT_EQ(agent.Boxes()[i].message.find(kBatteryWarning), std::string::npos)
            << "no battery warning on mains power";
    }

    std::set<std::string> icons;
    ASSERT_TRUE(WaitFor(
        [&] {
            icons.insert(agent.Tray()["icon"]);
            return !TextHolding(agent, "Percent Done: ").empty() && icons.count("5") == 1 &&
                   icons.count("6") == 1;
        },
        kServiceBackupPolls))
        << AgentLog();
    // The row's percent and data, as the service wrote them, while the
    // server holds the backup's end.
    ASSERT_TRUE(WaitForBackupEndHeld()) << Log();
    const DbBsiRow row = ReadStateRows().bsi;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string text = TextHolding(agent, "Percent Done: ");
            return text.find("Percent Done: " + std::to_string(row.percent) + "%        Data: ") !=
                   std::string::npos;
        },
        kServiceBackupPolls))
        << TextHolding(agent, "Percent Done: ") << " / " << row.percent;
    const std::string progress = TextHolding(agent, "Percent Done: ");
    EXPECT_NE(progress.find("Backup Type: One Time Backup"), std::string::npos) << progress;
    EXPECT_GT(progress.size(), progress.find("Data: ") + 6) << progress;
    ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, kMainWindowTitle));
    Shot("agent-road-backup-D2-en.png");

    ReleaseBackupEnd();
    ASSERT_NO_FATAL_FAILURE(ExpectBackupCompleted(agent, "agent-road-backup-D5-en.png"));
}

// Protection: the protection backup's completion handed over to one
// protection refresher showing protection active; files written on C: are
// synchronised, the sync shown while it runs, then protection active again
// with the new last sync.
TEST_P(AgentStateRoadBackup, ProtectionClickedThenASyncFollowed) {
    HoldBackupEnd();
    AgentDriverClient agent = StartIdleAgent();
    ASSERT_NO_FATAL_FAILURE(ChooseBackupType(agent, 1, kProtectionResult));
    ASSERT_TRUE(WaitFor(
        [&] { return AgentLog().find("AGENT: START_BSI_PROTECT_EVT") != std::string::npos; },
        kServiceBackupPolls))
        << AgentLog();
    EXPECT_TRUE(
        WaitFor([&] { return !TopLevelShown(agent, kMainWindowTitle); }, kInstalledAgentPolls));
    // Syncs a machine minute apart from the hand-over on.
    ASSERT_NO_FATAL_FAILURE(PaceProtectionFromTheHandOver(0, 1));
    const DbBsiRow bsi = WaitForBackupEnd();
    ASSERT_EQ(bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();

    // The protection backup's completion, then protection active.
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Active").empty() &&
                   agent.Tray()["icon"] == "2";
        },
        kServiceBackupPolls))
        << AgentLog();
    EXPECT_NE(AgentLog().find("AGENT: BSI_THREAD_BSIPROTECT_COMPLETED"), std::string::npos);
    EXPECT_TRUE(HasNotice(agent, "Continuous Protection Backup Completed."));
    const std::string lastSyncBefore = LastSyncLineShown(agent);
    ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, kMainWindowTitle));
    Shot("agent-road-backup-A1-en.png");

    // Files written; the next sync's stream held at the server once under
    // way, so that the refresher finds it running.
    const int syncsBefore = SyncsEnded();
    ASSERT_NO_FATAL_FAILURE(WriteFiles("road", 4, 32));
    testbed_.Hold("qmeupdc", R"({"after_blocks": 1})");
    ASSERT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
    const bool synchronizingShown =
        WaitFor([&] { return !TextHolding(agent, "Status: Synchronizing Data").empty(); },
                kServiceBackupPolls);
    // The sync's start is its last-sync time, shown while it runs.
    const std::string lastSyncDuring = LastSyncLineShown(agent);
    if (synchronizingShown) {
        Shot("agent-road-backup-A3-en.png");
    }
    testbed_.ReleaseHolds();
    ASSERT_TRUE(synchronizingShown) << AgentLog();
    EXPECT_NE(lastSyncDuring, lastSyncBefore);
    EXPECT_NE(lastSyncDuring, "Last Sync: --");

    // Protection active again, with the last sync of the sync that ended.
    ASSERT_TRUE(WaitForSyncsEnded(syncsBefore + 1)) << Log();
    std::string lastSyncAfter;
    ASSERT_TRUE(WaitFor(
        [&] {
            lastSyncAfter = LastSyncLineShown(agent);
            return !TextHolding(agent, "Status: Continuous Protection Active").empty() &&
                   agent.Tray()["icon"] == "2";
        },
        kServiceBackupPolls))
        << AgentLog();
    // A hold that outlasted the client's close (a slow machine) failed that
    // sync, as it must, and a later one sent its blocks: the window then shows
    // that later sync's start.
    if (HeldSyncCompleted()) {
        EXPECT_EQ(lastSyncAfter, lastSyncDuring);
    } else {
        EXPECT_NE(lastSyncAfter, lastSyncDuring);
        EXPECT_NE(lastSyncAfter, "Last Sync: --");
    }
    Shot("agent-road-backup-A1-synced-en.png");
    const std::string log = AgentLog();
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadBackup, ::testing::Values(1));

// The machine on battery: never for a schedule; for a backup now the warning
// comes once the type is chosen and before any request; OK lets the backup
// go on.
class AgentStateRoadBackupOnBattery : public AgentStateRoadBackup {
protected:
    AgentStateRoadBackupOnBattery() : AgentStateRoadBackup("[Power]\nACLine=offline\n") {}
};

TEST_P(AgentStateRoadBackupOnBattery, WarningAfterTheTypeThenTheBackup) {
    AgentDriverClient agent = StartIdleAgent();
    // A schedule runs later: no warning, the schedule dialog opens at once;
    // its Cancel clicked.
    ASSERT_NO_FATAL_FAILURE(ChooseBackupType(agent, 2, kScheduleResult));
    const std::vector<WindowReport> schedule = WaitForSettledDialog(agent, kScheduleClass);
    ASSERT_FALSE(schedule.empty()) << AgentLog();
    for (const BoxReport& box : agent.Boxes()) {
        EXPECT_EQ(box.message.find(kBatteryWarning), std::string::npos) << "warned for a schedule";
    }
    std::optional<WindowReport> cancel;
    for (const WindowReport& window : schedule) {
        if (window.className == "wxButton" && window.label.find("Cancel") != std::string::npos) {
            cancel = window;
        }
    }
    ASSERT_TRUE(cancel.has_value());
    ASSERT_TRUE(ClickInside(*cancel));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<BoxReport> boxes = agent.Boxes();
            return !boxes.empty() && boxes.back().className == kScheduleClass &&
                   boxes.back().answer == kScheduleCancelResult;
        },
        kInstalledAgentPolls))
        << AgentLog();
    EXPECT_FALSE(std::filesystem::exists(ScheduleFile()));

    // One Time: the warning once the type is chosen.
    ASSERT_NO_FATAL_FAILURE(ChooseOneTimeBackup(agent));
    std::optional<BoxReport> warning;
    ASSERT_TRUE(WaitFor(
        [&] {
            warning = OpenBox(agent);
            return warning.has_value();
        },
        kInstalledAgentPolls))
        << AgentLog();
    EXPECT_NE(warning->message.find(kBatteryWarning), std::string::npos) << warning->message;
    // The type was chosen first, and nothing was asked of the service yet.
    const std::vector<BoxReport> boxes = agent.Boxes();
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[boxes.size() - 2].className, kBackupTypeClass);
    EXPECT_EQ(boxes[boxes.size() - 2].answer, kOneTimeResult);
    EXPECT_EQ(AgentLog().find("AGENT: START_BSI_STATIC_EVT"), std::string::npos);
    EXPECT_EQ(ReadStateRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_NO));
    Shot("agent-road-backup-battery-en.png");

    ASSERT_TRUE(agent.Dismiss("ok"));
    ASSERT_NO_FATAL_FAILURE(ExpectRequestTaken(agent));
    ASSERT_NO_FATAL_FAILURE(ExpectBackupCompleted(agent, ""));
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadBackupOnBattery, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
