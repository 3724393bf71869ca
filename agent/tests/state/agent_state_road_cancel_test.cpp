// Cancels and faults through the account's agent on the installation, the
// way a person meets them, against the real service and backup server: a
// one-time backup clicked from the main window and cancelled by its action
// link while its stream is under way; Cancel Protection answered Yes while a
// sync has started meanwhile (the service keeps protecting); a sync the
// server refuses, told on the protected display; a power cut during
// protection, told once after the reboot. Links and dialog buttons are
// clicked through the X server; the driver only reports and answers boxes.
#include <kv/service_codes.h>

#include <optional>
#include <string>
#include <vector>

#include "installed_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

// A bound for what waits on the service (a fault, never a measure): a sync
// starts a machine minute after the last, on a loaded machine.
constexpr int kServicePolls = 6 * kInstalledAgentPolls;

constexpr const char* kMainWindowTitle = "Korvane Agent";
constexpr const char* kBackupTypeClass = "backUp";
constexpr const char* kOneTimeResult = "10000";
constexpr const char* kCancelProtectionQuestion =
    "Do you really wish to cancel Continuous Protection?";
constexpr const char* kSyncVeto =
    "Unable to cancel Continuous Protection, Synchronizing Data in progress.";
constexpr const char* kImproperShutdownMessage =
    "Continuous Protection is active and synchronization has resumed.";
constexpr const char* kNetworkSentence =
    "Network connection failure. Synchronization will resume when there is connectivity.";

// The shown link with this label (an empty class when none shows).
WindowReport ShownLink(const AgentDriverClient& agent, const std::string& label) {
    for (const WindowReport& link : OfClass(agent.Windows(), "wxHyperlinkCtrl")) {
        if (link.label == label && link.shown) {
            return link;
        }
    }
    return WindowReport{};
}

bool MainWindowShown(const AgentDriverClient& agent) {
    for (const WindowReport& window : agent.Windows()) {
        if (window.depth == 0 && window.label == kMainWindowTitle) {
            return window.shown;
        }
    }
    return false;
}

// The box open now if its message holds `piece`.
std::optional<BoxReport> OpenBoxHolding(const AgentDriverClient& agent, const std::string& piece) {
    const std::optional<BoxReport> box = OpenBox(agent);
    if (box && box->message.find(piece) != std::string::npos) {
        return box;
    }
    return std::nullopt;
}

class AgentStateRoadCancel : public InstalledAgent {
protected:
    // The agent started and its start-up check passed.
    AgentDriverClient StartIdleAgent() {
        AgentDriverClient agent = StartAgentAsUser();
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kServicePolls))
            << AgentLog();
        EXPECT_TRUE(WaitFor(
            [&] {
                return AgentLog().find("AGENT: INIT_STATE_CHECK_COMPLETED") != std::string::npos;
            },
            kServicePolls))
            << AgentLog();
        return agent;
    }

    // Protection running at the service, then the agent showing it.
    AgentDriverClient StartAgentOnProtection() {
        AgentDriverClient agent = StartIdleAgent();
        EXPECT_TRUE(
            WaitFor([&] { return !TextHolding(agent, "System Protected").empty(); }, kServicePolls))
            << AgentLog();
        return agent;
    }

    // A left click on the tray icon, until the main window is on the screen.
    void OpenMainWindow(const AgentDriverClient& agent) {
        ASSERT_TRUE(gui_.Click(1012, 16));
        ASSERT_TRUE(WaitFor(
            [&] {
                return MainWindowShown(agent) &&
                       gui_.WindowShown(std::string("^") + kMainWindowTitle + "$");
            },
            kInstalledAgentPolls))
            << AgentLog();
        ASSERT_TRUE(agent.Ping());
    }

    // A real click in the middle of the link once it shows enabled.
    void ClickLink(const AgentDriverClient& agent, const std::string& label) {
        WindowReport link;
        ASSERT_TRUE(WaitFor(
            [&] {
                link = ShownLink(agent, label);
                return link.enabled && link.width > 0;
            },
            kServicePolls))
            << label << "\n"
            << AgentLog();
        ASSERT_TRUE(ClickInside(link)) << label;
    }

    // The Backup link clicked, then the one-time choice of the backup-type
    // dialog once the X server shows it in place.
    void ChooseOneTimeBackup(const AgentDriverClient& agent) {
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
        ASSERT_NO_FATAL_FAILURE(ClickLink(agent, "Backup"));
        std::vector<WindowReport> dialog;
        ASSERT_TRUE(WaitFor(
            [&] {
                dialog = TopLevelWindows(agent.Windows(), kBackupTypeClass);
                return !dialog.empty() && gui_.WindowShown("^" + dialog[0].label + "$");
            },
            kInstalledAgentPolls))
            << AgentLog();
        // Until it stays in place between two looks.
        WaitFor(
            [&] {
                const std::vector<WindowReport> again =
                    TopLevelWindows(agent.Windows(), kBackupTypeClass);
                const bool same = !again.empty() && again[0].x == dialog[0].x &&
                                  again[0].y == dialog[0].y && again[0].width == dialog[0].width &&
                                  again[0].height == dialog[0].height;
                if (!again.empty()) {
                    dialog = again;
                }
                return same;
            },
            kInstalledAgentPolls);
        const std::vector<WindowReport> choices = OfClass(dialog, "wxBitmapButton");
        ASSERT_FALSE(choices.empty());
        ASSERT_TRUE(ClickInside(choices[0]));
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<BoxReport> boxes = agent.Boxes();
                for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) {
                    if (box->className == kBackupTypeClass) {
                        return box->answer == kOneTimeResult;
                    }
                }
                return false;
            },
            kInstalledAgentPolls))
            << AgentLog();
    }

    // The pointer off the agent's windows, so that no tooltip covers them.
    static void MovePointerAway() {
        int status = -1;
        kv::testing::RunOnDisplay("xdotool mousemove --sync 700 300", &status);
        EXPECT_EQ(status, 0);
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
};

// A one-time backup clicked from the main window, cancelled by a click on
// Cancel Backup while its volume's stream is under way at the server: the
// cancel taken, the cancelling display while the service tells the server,
// then the cancelled display and its notice. The service's row ends as a
// cancel, and the server keeps no image: the cut stream never completed one.
TEST_P(AgentStateRoadCancel, OneTimeBackupCancelledWhileItStreams) {
    ASSERT_NO_FATAL_FAILURE(SetPace(kvws::kStreamingPaceMs, 1));
    MarkStreamUnderWay("qmeupd");
    AgentDriverClient agent = StartIdleAgent();
    ASSERT_NO_FATAL_FAILURE(ChooseOneTimeBackup(agent));
    ASSERT_TRUE(
        WaitFor([&] { return AgentLog().find("AGENT: START_BSI_STATIC_EVT") != std::string::npos; },
                kServicePolls))
        << AgentLog();
    EXPECT_TRUE(WaitFor([&] { return !MainWindowShown(agent); }, kInstalledAgentPolls));
    ASSERT_TRUE(WaitForStreamUnderWay()) << Log() << testbed_.CommandLog();

    // The progress display with the row's percent, the stream going on.
    DbBsiRow row{};
    ASSERT_TRUE(WaitFor(
        [&] {
            row = ReadStateRows().bsi;
            return row.state == ZQSDB_STATEBSI_INPROG &&
                   TextHolding(agent, "Percent Done: ")
                           .find("Percent Done: " + std::to_string(row.percent) + "%") !=
                       std::string::npos;
        },
        kServicePolls))
        << TextHolding(agent, "Percent Done: ") << " / " << row.percent << "\n"
        << AgentLog();
    EXPECT_LT(row.percent, 100u);

    // The server holds the service's word that the backup failed, so that the
    // cancelling row stays for the agent to show.
    testbed_.Hold("live bsifl");
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    ASSERT_TRUE(agent.AnswerNext("yes"));
    ASSERT_NO_FATAL_FAILURE(ClickLink(agent, "Cancel Backup"));
    ASSERT_TRUE(
        WaitFor([&] { return AgentLog().find("Agent: CANCEL_BSI_EVT") != std::string::npos; },
                kInstalledAgentPolls))
        << AgentLog() << BoxesSeen(agent);
    EXPECT_NE(BoxesSeen(agent).find("Do you really wish to cancel this backup?"), std::string::npos)
        << BoxesSeen(agent);
    EXPECT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
    EXPECT_EQ(ReadStateRows().bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_CANCEL)) << Log();

    // D3: the row's cancelling stage, the action link disabled.
    ASSERT_TRUE(
        WaitFor([&] { return !TextHolding(agent, "Cancelling Backup, please wait...").empty(); },
                kServicePolls))
        << AgentLog();
    MovePointerAway();
    const WindowReport cancelling = ShownLink(agent, "Cancelling Backup...");
    EXPECT_FALSE(cancelling.enabled);
    EXPECT_FALSE(ShownLink(agent, "Cancel Backup").enabled);
    Shot("agent-road-cancel-D3-en.png");

    // D4 and its notice once the service ended the backup.
    testbed_.ReleaseHolds();
    ASSERT_TRUE(WaitFor([&] { return !TextHolding(agent, "Status: Backup Cancelled").empty(); },
                        kServicePolls))
        << AgentLog() << Log();
    EXPECT_TRUE(
        WaitFor([&] { return HasNotice(agent, "Backup has been cancelled."); }, kServicePolls));
    EXPECT_FALSE(TextHolding(agent, "System not Protected").empty());
    EXPECT_TRUE(ShownLink(agent, "Create Backup").enabled);
    Shot("agent-road-cancel-D4-en.png");
    EXPECT_TRUE(WaitFor(
        [&] { return AgentLog().find("AGENT: BSI_THREAD_TERMINATED") != std::string::npos; },
        kServicePolls));

    const DbBsiRow bsi = WaitForBackupEnd();
    EXPECT_EQ(bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
    EXPECT_EQ(bsi.bsitype, static_cast<UINT32>(ZQSDB_STATEBSITYPE_CANCEL)) << Log();
    EXPECT_EQ(bsi.errcode1, 0u);
    EXPECT_LT(bsi.percent, 100u);
    EXPECT_EQ(ReadStateRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_NO));
    const std::string log = Log();
    EXPECT_NE(log.find("tBSI: Cancel OK"), std::string::npos) << log;
    EXPECT_EQ(log.find("tBSI: End OK"), std::string::npos) << log;

    // The stream was cut, never ended: the server told of the failure, no
    // complete image kept.
    const std::string commands = testbed_.CommandLog();
    const size_t stream = commands.find("\"qmeupd ");
    ASSERT_NE(stream, std::string::npos) << commands;
    const std::string record = commands.substr(stream, commands.find('\n', stream) - stream);
    EXPECT_EQ(record.find("image complete"), std::string::npos) << record;
    EXPECT_NE(commands.find("live bsifl", stream), std::string::npos) << commands;
    EXPECT_EQ(commands.find("live bsien"), std::string::npos) << commands;
    EXPECT_EQ(ServerImage(), "") << commands;
}

// Cancel Protection clicked while protection is idle; a sync starts while
// its question is open, then Yes: the veto box with its text, no cancel
// asked of the service, and protection goes on: the sync ends and the
// protected display comes back with the refresher running.
TEST_P(AgentStateRoadCancel, CancelProtectionVetoedDuringASync) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    // Right after a sync's end: the next starts a machine minute later.
    ASSERT_TRUE(WaitForSyncsEnded(SyncsEnded() + 1)) << Log();

    ASSERT_NO_FATAL_FAILURE(ClickLink(agent, "Cancel Protection"));
    ASSERT_TRUE(WaitFor([&] { return OpenBoxHolding(agent, kCancelProtectionQuestion); },
                        kInstalledAgentPolls))
        << BoxesSeen(agent);
    // The next sync's stream held at the server once its header arrived: the
    // service's row says a sync runs.
    testbed_.Hold("qmeupdc", R"({"after_blocks": 0})");
    ASSERT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
    ASSERT_TRUE(
        WaitFor([&] { return ReadRows().cib.state == ZQSDB_STATECIB_INPROG; }, kServicePolls))
        << Log();
    const int syncsBefore = SyncsEnded();

    ASSERT_TRUE(agent.Dismiss("yes"));
    std::optional<BoxReport> veto;
    ASSERT_TRUE(WaitFor(
        [&] {
            veto = OpenBoxHolding(agent, kSyncVeto);
            return veto.has_value();
        },
        kInstalledAgentPolls))
        << BoxesSeen(agent) << AgentLog();
    EXPECT_EQ(veto->message, kSyncVeto);
    MovePointerAway();
    Shot("agent-road-cancel-veto-en.png");
    ASSERT_TRUE(agent.Dismiss("ok"));

    testbed_.ReleaseHolds();
    ASSERT_TRUE(WaitForSyncsEnded(syncsBefore + 1)) << Log();
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Active").empty() &&
                   ShownLink(agent, "Cancel Protection").enabled;
        },
        kServicePolls))
        << AgentLog();
    EXPECT_TRUE(RefresherRuns(agent));
    Shot("agent-road-cancel-after-veto-en.png");

    const std::string log = AgentLog();
    EXPECT_EQ(CountOf(log, "Agent: CIB_CANCEL_VETO"), 1u) << log;
    EXPECT_EQ(log.find("Agent: CANCEL_CIB_EVT"), std::string::npos) << log;
    EXPECT_EQ(log.find("AGENT: CIB_THREAD_TERMINATED"), std::string::npos) << log;
    const kvws::StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
    EXPECT_EQ(rows.cib.state, static_cast<UINT32>(ZQSDB_STATECIB_ACT));
    EXPECT_EQ(CountWords("live cibfl"), 0) << testbed_.CommandLog();
}

// The server refuses the sync's check: the service keeps protecting with the
// network failure in its row, and the protected display ends with its
// sentence.
TEST_P(AgentStateRoadCancel, RefusedSyncToldOnTheProtectedDisplay) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    MovePointerAway();
    // Right after a sync's end: the next starts a machine minute later.
    ASSERT_TRUE(WaitForSyncsEnded(SyncsEnded() + 1)) << Log();
    const int startedBefore = SyncsStarted();
    testbed_.Control(R"({"fail": {"live check": 1}})");

    ASSERT_TRUE(WaitFor(
        [&] {
            const DbCibRow cib = ReadRows().cib;
            return cib.errcode1 == KVWERR_SOFT_CIB_NET && cib.state == ZQSDB_STATECIB_ACT;
        },
        kServicePolls))
        << Log() << testbed_.CommandLog();
    std::string detail;
    ASSERT_TRUE(WaitFor(
        [&] {
            detail = TextHolding(agent, "Status: Continuous Protection Active");
            return detail.size() > std::string(kNetworkSentence).size() &&
                   detail.compare(detail.size() - std::string(kNetworkSentence).size(),
                                  std::string::npos, kNetworkSentence) == 0;
        },
        kServicePolls))
        << detail << "\n"
        << AgentLog();
    EXPECT_FALSE(TextHolding(agent, "System Protected").empty());
    EXPECT_TRUE(ShownLink(agent, "Cancel Protection").enabled);
    EXPECT_EQ(agent.Tray()["icon"], "2");
    Shot("agent-road-cancel-A1-refused-en.png");

    EXPECT_EQ(SyncsStarted(), startedBefore) << testbed_.CommandLog();
    EXPECT_EQ(ReadRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
    EXPECT_TRUE(RefresherRuns(agent));
}

// The machine's power cut while protection runs (the host killed, no orderly
// shutdown), then booted again: the service finds the unclean end and raises
// its flag. The agent started afterwards tells it once with its notice,
// clears that flag alone and leaves the service's other columns as they were.
TEST_P(AgentStateRoadCancel, PowerCutDuringProtectionToldOnceAfterTheReboot) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    const int readyBefore = CountLogged("KVWINSERVE_READY");
    const pid_t running = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(running, 0);
    machine_.KillHost();
    EXPECT_TRUE(ProcessEnded(running));
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", readyBefore + 1)) << Log();
    ASSERT_TRUE(WaitUntil(30, kv::testing::Reconnected));
    ASSERT_TRUE(WaitFor(
        [&] {
            const kvws::StateRows rows = ReadRows();
            return rows.state.ungrace == 1 && rows.state.state == ZQSDB_STATEMAN_CIB &&
                   rows.cib.state == ZQSDB_STATECIB_ACT;
        },
        kServicePolls))
        << Log();
    const kvws::StateRows before = ReadRows();

    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor(
        [&] { return AgentLog().find("AGENT: RESET_UNGRACEFUL_FLAG") != std::string::npos; },
        kServicePolls))
        << AgentLog();
    EXPECT_EQ(AgentLog().find("AGENT: RESET_UNGRACEFUL_FLAG FAILED"), std::string::npos);
    ASSERT_TRUE(
        WaitFor([&] { return HasNotice(agent, kImproperShutdownMessage); }, kInstalledAgentPolls))
        << AgentLog();
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    MovePointerAway();
    Shot("agent-road-cancel-power-cut-en.png");

    const kvws::StateRows after = ReadRows();
    EXPECT_EQ(after.state.ungrace, 0u);
    EXPECT_EQ(after.state.state, before.state.state);
    EXPECT_EQ(after.state.readerr, before.state.readerr);
    EXPECT_EQ(after.state.recovered, before.state.recovered);
    EXPECT_EQ(after.state.phydiskchg, before.state.phydiskchg);

    // Later refreshes (a sync and its end among them) tell it no more.
    ASSERT_TRUE(WaitForSyncsEnded(SyncsEnded() + 1)) << Log();
    ASSERT_TRUE(
        WaitFor([&] { return !TextHolding(agent, "Status: Continuous Protection Active").empty(); },
                kServicePolls))
        << AgentLog();
    int told = 0;
    for (const NoticeReport& notice : agent.Notices()) {
        if (notice.title.find("Improper Shutdown Detected") != std::string::npos) {
            ++told;
            EXPECT_NE(notice.message.find(kImproperShutdownMessage), std::string::npos);
        }
    }
    EXPECT_EQ(told, 1);
    const std::string log = AgentLog();
    EXPECT_EQ(CountOf(log, "AGENT: UNGRACEFUL_SHUTDOWN"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
    EXPECT_EQ(ReadRows().state.ungrace, 0u);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadCancel, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
