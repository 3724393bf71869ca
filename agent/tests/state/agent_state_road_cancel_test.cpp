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
#include "machine_language_choice.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

// A bound for what waits on the service (a fault, never a measure): a sync
// starts a machine minute after the last, on a loaded machine.
constexpr int kServicePolls = 6 * kInstalledAgentPolls;

constexpr const char* kImproperShutdownMessage =
    "Continuous Protection is active and synchronization has resumed.";

// What the agent shows in a language, as its catalog has it.
struct RoadTexts {
    const char* language;  // in the screenshots' names
    DWORD languageChoice;  // the machine's stored choice
    const char* mainWindowTitle;
    const char* backupLink;
    const char* percentDone;
    const char* cancelBackupLink;
    const char* cancelBackupQuestion;
    const char* cancellingBackupLink;
    const char* cancellingBackupDetail;
    const char* backupCancelledStatus;
    const char* backupCancelledNotice;
    const char* notProtectedTitle;
    const char* createBackupLink;
    const char* protectedTitle;
    const char* protectionActiveStatus;
    const char* synchronizingStatus;
    const char* cancelProtectionLink;
    const char* cancelProtectionQuestion;
    const char* syncVeto;
    const char* networkSentence;
};

const RoadTexts kEnglish{
    "en",
    1,
    "Korvane Agent",
    "Backup",
    "Percent Done: ",
    "Cancel Backup",
    "Do you really wish to cancel this backup?",
    "Cancelling Backup...",
    "Cancelling Backup, please wait...",
    "Status: Backup Cancelled",
    "Backup has been cancelled.",
    "System not Protected",
    "Create Backup",
    "System Protected",
    "Status: Continuous Protection Active",
    "Status: Synchronizing Data",
    "Cancel Protection",
    "Do you really wish to cancel Continuous Protection?",
    "Unable to cancel Continuous Protection, Synchronizing Data in progress.",
    "Network connection failure. Synchronization will resume when there is connectivity.",
};

const RoadTexts kJapanese{
    "ja_JP",
    429,
    "Korvane エージェント",
    "バックアップ",
    "進行状況: ",
    "バックアップの取り消し",
    "このバックアップをキャンセルしますか?",
    "バックアップ取消中...",
    "バックアップを取り消しています。しばらくお待ちください...",
    "状態: バックアップは取り消されました",
    "バックアップは取り消されました。",
    "システムは未保護です",
    "バックアップの作成",
    "システムは保護されています",
    "状態: 継続保護は有効です",
    "状態: データを同期中",
    "保護の取り消し",
    "継続保護をキャンセルしますか?",
    "データの同期中のため、継続保護をキャンセルできません。",
    "ネットワーク接続に失敗しました。接続が回復すると同期が再開されます。",
};

// The box open now if its message holds `piece`.
std::optional<BoxReport> OpenBoxHolding(const AgentDriverClient& agent, const std::string& piece) {
    const std::optional<BoxReport> box = OpenBox(agent);
    if (box && box->message.find(piece) != std::string::npos) {
        return box;
    }
    return std::nullopt;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class AgentStateRoadCancel : public InstalledAgent {
protected:
    // The agent shows `texts`' language from its start on.
    void UseLanguage(const RoadTexts& texts) {
        ASSERT_NO_FATAL_FAILURE(kvagent_testing::StoreMachineLanguageChoice(texts.languageChoice));
        texts_ = &texts;
    }

    // The agent started and its start-up check passed.
    AgentDriverClient StartIdleAgent() { return StartAgentPastStartUpCheck(kServicePolls); }

    // Protection running at the service, then the agent showing it.
    AgentDriverClient StartAgentOnProtection() {
        AgentDriverClient agent = StartIdleAgent();
        EXPECT_TRUE(WaitFor([&] { return !TextHolding(agent, texts_->protectedTitle).empty(); },
                            kServicePolls))
            << AgentLog();
        return agent;
    }

    bool MainWindowShown(const AgentDriverClient& agent) const {
        return TopLevelShown(agent, texts_->mainWindowTitle);
    }

    // A left click on the tray icon, until the main window is on the screen.
    void OpenMainWindow(const AgentDriverClient& agent) {
        OpenMainWindowFromTray(agent, texts_->mainWindowTitle);
    }

    // A real click in the middle of the link once it shows enabled.
    void ClickLink(const AgentDriverClient& agent, const std::string& label) {
        ClickLinkOnceEnabled(agent, label, kServicePolls);
    }

    // The Backup link clicked, then the one-time choice of the backup-type
    // dialog once the X server shows it in place.
    void ChooseOneTimeBackup(const AgentDriverClient& agent) {
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
        ASSERT_NO_FATAL_FAILURE(ClickLink(agent, texts_->backupLink));
        ASSERT_NO_FATAL_FAILURE(ChooseOneTimeInBackupTypeDialog(agent));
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

    void Shot(const std::string& display) {
        InstalledAgent::Shot("agent-road-cancel-" + display + "-" + texts_->language + ".png");
    }

    // A one-time backup clicked from the main window, cancelled by a click
    // on its action link while its volume's stream is under way at the
    // server: the cancel asked and taken, the cancelling display while the
    // service tells the server, then the cancelled display and its notice.
    // The service's row ends as a cancel, and the server keeps no image: the
    // cut stream never completed one.
    void CancelOneTimeBackupWhileItStreams() {
        // A block every ten seconds: the stream lasts many minutes.
        ASSERT_NO_FATAL_FAILURE(SetPace(kvws::kStreamingPaceMs, 1));
        MarkStreamUnderWay("qmeupd");
        AgentDriverClient agent = StartIdleAgent();
        ASSERT_NO_FATAL_FAILURE(ChooseOneTimeBackup(agent));
        ASSERT_TRUE(WaitFor(
            [&] { return AgentLog().find("AGENT: START_BSI_STATIC_EVT") != std::string::npos; },
            kServicePolls))
            << AgentLog();
        EXPECT_TRUE(WaitFor([&] { return !MainWindowShown(agent); }, kInstalledAgentPolls));
        ASSERT_TRUE(WaitForStreamUnderWay()) << Log() << testbed_.CommandLog();

        // The progress display with the row's percent, the stream going on.
        DbBsiRow row{};
        ASSERT_TRUE(WaitFor(
            [&] {
                row = ReadStateRows().bsi;
                const std::string percent = texts_->percentDone + std::to_string(row.percent) + "%";
                return row.state == ZQSDB_STATEBSI_INPROG &&
                       TextHolding(agent, texts_->percentDone).find(percent) != std::string::npos;
            },
            kServicePolls))
            << TextHolding(agent, texts_->percentDone) << " / " << row.percent << "\n"
            << AgentLog();
        EXPECT_LT(row.percent, 100u);

        // The server holds the service's word that the backup failed, so that
        // the cancelling row stays for the agent to show.
        testbed_.Hold("live bsifl");
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
        ASSERT_TRUE(agent.AnswerNext("yes"));
        ASSERT_NO_FATAL_FAILURE(ClickLink(agent, texts_->cancelBackupLink));
        ASSERT_TRUE(
            WaitFor([&] { return AgentLog().find("Agent: CANCEL_BSI_EVT") != std::string::npos; },
                    kInstalledAgentPolls))
            << AgentLog() << BoxesSeen(agent);
        EXPECT_NE(BoxesSeen(agent).find(texts_->cancelBackupQuestion), std::string::npos)
            << BoxesSeen(agent);
        EXPECT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
        EXPECT_EQ(ReadStateRows().bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_CANCEL)) << Log();

        // D3: the row's cancelling stage, the action link disabled.
        ASSERT_TRUE(
            WaitFor([&] { return !TextHolding(agent, texts_->cancellingBackupDetail).empty(); },
                    kServicePolls))
            << AgentLog();
        EXPECT_FALSE(ShownLink(agent, texts_->cancellingBackupLink).enabled);
        EXPECT_FALSE(ShownLink(agent, texts_->cancelBackupLink).enabled);
        Shot("D3");

        // D4 and its notice once the service ended the backup.
        testbed_.ReleaseHolds();
        ASSERT_TRUE(
            WaitFor([&] { return !TextHolding(agent, texts_->backupCancelledStatus).empty(); },
                    kServicePolls))
            << AgentLog() << Log();
        EXPECT_TRUE(WaitFor([&] { return HasNotice(agent, texts_->backupCancelledNotice); },
                            kServicePolls));
        EXPECT_FALSE(TextHolding(agent, texts_->notProtectedTitle).empty());
        EXPECT_TRUE(ShownLink(agent, texts_->createBackupLink).enabled);
        Shot("D4");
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

        // The stream was cut, never ended: the server told of the failure,
        // no complete image kept.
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
    void VetoCancelDuringASync(const AgentDriverClient& agent) {
        // Right after a sync's end: the next starts a machine minute later.
        ASSERT_TRUE(WaitForSyncsEnded(SyncsEnded() + 1)) << Log();
        ASSERT_NO_FATAL_FAILURE(ClickLink(agent, texts_->cancelProtectionLink));
        ASSERT_TRUE(WaitFor(
            [&] { return OpenBoxHolding(agent, texts_->cancelProtectionQuestion).has_value(); },
            kInstalledAgentPolls))
            << BoxesSeen(agent);
        // The next sync's stream held at the server once its header arrived:
        // the service's row says a sync runs.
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
                veto = OpenBoxHolding(agent, texts_->syncVeto);
                return veto.has_value();
            },
            kInstalledAgentPolls))
            << BoxesSeen(agent) << AgentLog();
        EXPECT_EQ(veto->message, texts_->syncVeto);
        // The window behind the box shows the sync the box tells of, once it
        // read the service's row again.
        EXPECT_TRUE(
            WaitFor([&] { return !TextHolding(agent, texts_->synchronizingStatus).empty(); },
                    kServicePolls))
            << AgentLog();
        Shot("veto");
        ASSERT_TRUE(agent.Dismiss("ok"));

        testbed_.ReleaseHolds();
        ASSERT_TRUE(WaitForSyncsEnded(syncsBefore + 1)) << Log();
        ASSERT_TRUE(WaitFor(
            [&] {
                return !TextHolding(agent, texts_->protectionActiveStatus).empty() &&
                       ShownLink(agent, texts_->cancelProtectionLink).enabled;
            },
            kServicePolls))
            << AgentLog();
        EXPECT_TRUE(RefresherRuns(agent));
        Shot("after-veto");

        const std::string log = AgentLog();
        EXPECT_EQ(CountOf(log, "Agent: CIB_CANCEL_VETO"), 1u) << log;
        EXPECT_EQ(log.find("Agent: CANCEL_CIB_EVT"), std::string::npos) << log;
        EXPECT_EQ(log.find("AGENT: CIB_THREAD_TERMINATED"), std::string::npos) << log;
        const kvws::StateRows rows = ReadRows();
        EXPECT_EQ(rows.state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
        EXPECT_EQ(rows.cib.state, static_cast<UINT32>(ZQSDB_STATECIB_ACT));
        EXPECT_EQ(CountWords("live cibfl"), 0) << testbed_.CommandLog();
    }

    // The server refuses the sync's check: the service keeps protecting with
    // the network failure in its row, and the protected display ends with
    // its sentence. The server is told to refuse until the caller changes
    // its control file.
    void ShowRefusedSync(const AgentDriverClient& agent) {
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
                detail = TextHolding(agent, texts_->protectionActiveStatus);
                return EndsWith(detail, texts_->networkSentence);
            },
            kServicePolls))
            << detail << "\n"
            << AgentLog();
        EXPECT_FALSE(TextHolding(agent, texts_->protectedTitle).empty());
        EXPECT_TRUE(ShownLink(agent, texts_->cancelProtectionLink).enabled);
        EXPECT_EQ(agent.Tray()["icon"], "2");
        Shot("A1-refused");

        EXPECT_EQ(SyncsStarted(), startedBefore) << testbed_.CommandLog();
        EXPECT_EQ(ReadRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
        EXPECT_TRUE(RefresherRuns(agent));
    }

    const RoadTexts* texts_ = &kEnglish;
};

TEST_P(AgentStateRoadCancel, OneTimeBackupCancelledWhileItStreams) {
    CancelOneTimeBackupWhileItStreams();
}

TEST_P(AgentStateRoadCancel, CancelProtectionVetoedDuringASync) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    VetoCancelDuringASync(agent);
}

TEST_P(AgentStateRoadCancel, RefusedSyncToldOnTheProtectedDisplay) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    ShowRefusedSync(agent);
}

// The same in Japanese: the cancelled backup's displays and notice.
TEST_P(AgentStateRoadCancel, OneTimeBackupCancelledInJapanese) {
    ASSERT_NO_FATAL_FAILURE(UseLanguage(kJapanese));
    CancelOneTimeBackupWhileItStreams();
}

// In Japanese, on one protection: the refused sync's sentence, then (the
// server answering again) the veto box.
TEST_P(AgentStateRoadCancel, ProtectionRefusalAndVetoInJapanese) {
    ASSERT_NO_FATAL_FAILURE(UseLanguage(kJapanese));
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartAgentOnProtection();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    ASSERT_NO_FATAL_FAILURE(ShowRefusedSync(agent));
    testbed_.Control("{}");
    VetoCancelDuringASync(agent);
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
    std::optional<NoticeReport> told;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const NoticeReport& notice : agent.Notices()) {
                if (notice.message.find(kImproperShutdownMessage) != std::string::npos) {
                    told = notice;
                }
            }
            return told.has_value();
        },
        kInstalledAgentPolls))
        << AgentLog();
    EXPECT_EQ(told->title, "Korvane Agent: Improper Shutdown Detected");
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(agent));
    Shot("power-cut");

    const kvws::StateRows after = ReadRows();
    EXPECT_EQ(after.state.ungrace, 0u);
    EXPECT_EQ(after.state.state, before.state.state);
    EXPECT_EQ(after.state.readerr, before.state.readerr);
    EXPECT_EQ(after.state.recovered, before.state.recovered);
    EXPECT_EQ(after.state.phydiskchg, before.state.phydiskchg);

    // Later refreshes tell it no more, and the service's writes of a sync's
    // start and end leave the flag cleared.
    ASSERT_TRUE(WaitForSyncsEnded(SyncsEnded() + 1)) << Log();
    ASSERT_TRUE(WaitFor([&] { return !TextHolding(agent, texts_->protectionActiveStatus).empty(); },
                        kServicePolls))
        << AgentLog();
    const std::string log = AgentLog();
    EXPECT_EQ(CountOf(log, "AGENT: UNGRACEFUL_SHUTDOWN"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
    EXPECT_EQ(ReadRows().state.ungrace, 0u);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadCancel, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
