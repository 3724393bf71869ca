// Pausing, resuming and cancelling protection through the account's agent on
// the installation, against the real service and the backup server: the
// pause through its link's event (the link is never offered), Resume Sync and
// the action link clicked on the real window, the boxes answered through the
// driver.
#include <win32/registry.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "installed_agent_fixture.h"
#include "machine_language_choice.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

// A bound for what waits on the service's syncs (a fault, never a measure):
// a sync starts a machine minute after the last, on a loaded machine.
constexpr int kServicePolls = 6 * kInstalledAgentPolls;

// The link with this label as the agent reports it (an empty class when the
// window has none).
WindowReport LinkOf(const AgentDriverClient& agent, const std::string& label) {
    for (const WindowReport& window : agent.Windows()) {
        if (window.className == "ColouredLink" && window.label == label) {
            return window;
        }
    }
    return WindowReport{};
}

class AgentStateRoadPause : public InstalledAgent {
protected:
    // Protection running at the service, then the account's agent showing
    // it, its main window on screen.
    AgentDriverClient StartAgentOnProtection(
        const std::string& protectedTitle = "System Protected") {
        AgentDriverClient agent = StartAgentAsUser();
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kServicePolls))
            << AgentLog();
        EXPECT_TRUE(agent.Ask({"mainstate"}).ok);
        EXPECT_TRUE(
            WaitFor([&] { return !TextHolding(agent, protectedTitle).empty(); }, kServicePolls))
            << AgentLog();
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(1012, 16, 1), &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(WaitFor([&] { return gui_.WindowShown("^Korvane (Agent|エージェント)$"); },
                            kInstalledAgentPolls));
        return agent;
    }

    // The pause through its link's event, until the paused display shows
    // `paused` with the enabled link `resume`.
    void PauseUntilShown(const AgentDriverClient& agent, const std::string& paused,
                         const std::string& resume) {
        ASSERT_TRUE(agent.Ask({"pausesync"}).ok);
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::string log = AgentLog();
                return log.find("AGENT: CIB_SYNC_PAUSED") != std::string::npos &&
                       log.find("AGENT: CREATE_SNAPSHOT_") != std::string::npos;
            },
            kServicePolls))
            << AgentLog();
        ASSERT_TRUE(WaitFor(
            [&] {
                const WindowReport link = LinkOf(agent, resume);
                return !TextHolding(agent, paused).empty() && link.shown && link.enabled;
            },
            kServicePolls))
            << AgentLog();
    }

    // A real click in the middle of the link, once it is shown and enabled.
    void ClickLink(const AgentDriverClient& agent, const std::string& label) {
        WindowReport link;
        ASSERT_TRUE(WaitFor(
            [&] {
                link = LinkOf(agent, label);
                return link.shown && link.enabled && link.width > 0;
            },
            kServicePolls))
            << label << "\n"
            << AgentLog();
        ASSERT_TRUE(gui_.Click(link.x + link.width / 2, link.y + link.height / 2)) << label;
    }

    // Until no sync runs at the service: as many ended as started, the row
    // active again.
    bool WaitForNoSyncRunning() {
        return WaitFor(
            [&] {
                return SyncsStarted() == SyncsEnded() && ReadRows().cib.state == ZQSDB_STATECIB_ACT;
            },
            kServicePolls);
    }

    // The protection refresher runs in the agent.
    static bool RefresherRuns(const AgentDriverClient& agent) {
        for (const std::vector<std::string>& record : agent.Ask({"workers"}).records) {
            if (record.size() == 2 && record[0] == "cib") {
                return record[1] == "1";
            }
        }
        return false;
    }

    bool IdentityFileLeft() const { return std::filesystem::exists(data_ + "/identity.ppk"); }
};

// The pause through its handler: the paused display with Resume Sync
// offered, the server's live snapshot taken with a valid check value, no
// identity file left, and no sync while paused; a real click on Resume Sync:
// the protected display and syncs again.
TEST_P(AgentStateRoadPause, PauseThroughItsEventThenResumeByClick) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_FATAL_FAILURE(PauseUntilShown(agent, "Synchronizing Data Paused", "Resume Sync"));
    EXPECT_FALSE(LinkOf(agent, "Pause Sync").shown);
    EXPECT_TRUE(WaitFor([&] { return agent.Tray()["icon"] != "2"; }, kServicePolls));
    Shot("agent-road-pause-P-en.png");

    std::string log = AgentLog();
    EXPECT_NE(log.find("AGENT: CREATE_SNAPSHOT_OK"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 2u) << log;
    const std::string commands = testbed_.CommandLog();
    ASSERT_EQ(CountOf(commands, "live snap "), 1u) << commands;
    // The server checked the value and answered: a wrong one is "FAIL check".
    const size_t snap = commands.find("live snap ");
    const size_t snapLine = commands.rfind('\n', snap) + 1;  // 0 on the first line
    const std::string snapRecord = commands.substr(snapLine, commands.find('\n', snap) - snapLine);
    EXPECT_NE(snapRecord.find("\"answer\": \"CLTOK\""), std::string::npos) << snapRecord;
    EXPECT_FALSE(IdentityFileLeft());

    // Paused: a sync that ran at the pause ends, then none starts while more
    // than the sync interval passes (a machine minute).
    ASSERT_TRUE(WaitForNoSyncRunning()) << Log();
    const int startedWhilePaused = SyncsStarted();
    // The service's clock is the wall's here: 75 s hold more than one sync
    // interval's start.
    std::this_thread::sleep_for(std::chrono::seconds(75));
    EXPECT_EQ(SyncsStarted(), startedWhilePaused) << testbed_.CommandLog();
    EXPECT_FALSE(TextHolding(agent, "Synchronizing Data Paused").empty());

    ASSERT_NO_FATAL_FAILURE(ClickLink(agent, "Resume Sync"));
    ASSERT_TRUE(
        WaitFor([&] { return AgentLog().find("AGENT: CIB_SYNC_RESUMED") != std::string::npos; },
                kServicePolls))
        << AgentLog();
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Active").empty() &&
                   TextHolding(agent, "Synchronizing Data Paused").empty() &&
                   agent.Tray()["icon"] == "2";
        },
        kServicePolls))
        << AgentLog();
    EXPECT_FALSE(LinkOf(agent, "Resume Sync").shown);
    Shot("agent-road-pause-A1-en.png");
    EXPECT_TRUE(WaitFor([&] { return SyncsStarted() > startedWhilePaused; }, kServicePolls))
        << Log();
    EXPECT_TRUE(WaitForSyncsEnded(startedWhilePaused + 1)) << Log();
    log = AgentLog();
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 3u) << log;
    EXPECT_EQ(CountOf(testbed_.CommandLog(), "live snap "), 1u);
    EXPECT_FALSE(IdentityFileLeft());
}

// The paused display as a Japanese reader sees it.
TEST_P(AgentStateRoadPause, PausedDisplayInJapanese) {
    ASSERT_NO_FATAL_FAILURE(kvagent_testing::StoreMachineLanguageChoice(429));  // ja_JP
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection("システムは保護されています");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(PauseUntilShown(agent, "データの同期を一時停止中", "同期の再開"));
    EXPECT_NE(AgentLog().find("AGENT: CREATE_SNAPSHOT_OK"), std::string::npos) << AgentLog();
    EXPECT_FALSE(IdentityFileLeft());
    Shot("agent-road-pause-P-ja_JP.png");
}

// Cancel Protection clicked while no sync runs, its question answered Yes:
// the cancelling display, then the cancelled one with its notice, the
// refresher ended.
TEST_P(AgentStateRoadPause, CancelProtectionWhenIdleByClick) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    // Right after a sync's end: the next starts a machine minute later.
    ASSERT_TRUE(WaitForSyncsEnded(SyncsEnded() + 1)) << Log();

    ASSERT_TRUE(agent.AnswerNext("yes"));
    ASSERT_NO_FATAL_FAILURE(ClickLink(agent, "Cancel Protection"));
    // The cancel taken turns the action link into the cancelling one at
    // once (no second cancel), until the service's row tells the protection
    // cancelled.
    bool cancellingSeen = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            const WindowReport cancelling = LinkOf(agent, "Cancelling Protection...");
            if (cancelling.shown && !cancelling.enabled) {
                if (!cancellingSeen) {
                    Shot("agent-road-pause-C-en.png");
                }
                cancellingSeen = true;
            }
            return !TextHolding(agent, "Status: Continuous Protection Cancelled").empty();
        },
        kServicePolls))
        << AgentLog();
    EXPECT_TRUE(cancellingSeen);
    EXPECT_NE(AgentLog().find("Agent: CANCEL_CIB_EVT"), std::string::npos) << AgentLog();
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Cancelled").empty() &&
                   !RefresherRuns(agent);
        },
        kServicePolls))
        << AgentLog() << Log();
    EXPECT_TRUE(WaitFor([&] { return HasNotice(agent, "Continuous Protection Cancelled."); },
                        kServicePolls));
    EXPECT_FALSE(TextHolding(agent, "System not Protected").empty());
    EXPECT_TRUE(LinkOf(agent, "Create Backup").shown);
    Shot("agent-road-pause-X-en.png");

    const std::string log = AgentLog();
    EXPECT_EQ(log.find("Agent: CIB_CANCEL_VETO"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_CIB_CANCELLED"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_TERMINATED"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
    EXPECT_NE(ReadRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadPause, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
