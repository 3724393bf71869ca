// The account's agent follows the real service's backups with its worker
// threads: a one-time backup's progress and end, a protection backup handed
// over to the protection refresher, one refresher whatever asks for another,
// the unclean-shutdown notice once, and the tray's Exit while protection runs.
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "installed_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

class AgentStateWorkers : public InstalledAgent {
protected:
    // The last agent started has ended, with 0.
    void ExpectAgentEndedWithZero() {
        int agentStatus = -1;
        ASSERT_TRUE(WaitFor(
            [&] { return waitpid(agents_.back(), &agentStatus, WNOHANG) == agents_.back(); },
            kServiceBackupPolls))
            << AgentLog();
        agents_.pop_back();
        EXPECT_TRUE(WIFEXITED(agentStatus) && WEXITSTATUS(agentStatus) == 0) << agentStatus;
    }

    // The driver's workers records by name.
    static std::map<std::string, std::string> WorkersOf(const AgentDriverClient& agent) {
        std::map<std::string, std::string> workers;
        for (const std::vector<std::string>& record : agent.Ask({"workers"}).records) {
            if (record.size() == 2) {
                workers[record[0]] = record[1];
            }
        }
        return workers;
    }

    // A left click on the icon shows the main window; then the screen.
    void ShotOfMainWindow(const std::string& name) {
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(1012, 16, 1), &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(
            WaitFor([&] { return gui_.WindowShown("^Korvane Agent$"); }, kInstalledAgentPolls));
        Shot(name);
    }

    // Right-click on the icon, then the menu's last item, once the menu is
    // drawn (it holds the keyboard then).
    void ChooseExitFromTrayMenu() {
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(1012, 16, 3), &status);
        ASSERT_EQ(status, 0);
        const std::string shot = data_ + "/menu.png";
        ASSERT_TRUE(WaitFor(
            [&] {
                int drawn = -1;
                gui_.Screenshot(shot);
                std::string out =
                    kv::testing::RunShell("convert " + kv::testing::ShellQuoted(shot) +
                                              " -crop 160x90+860+20 -format %k info:",
                                          &drawn);
                return drawn == 0 && atoi(out.c_str()) > 2;
            },
            kInstalledAgentPolls));
        ASSERT_TRUE(gui_.Key("Up"));
        ASSERT_TRUE(gui_.Key("Return"));
    }

    // The agent with its icon set, shown the main state once the service's
    // manager state is `managerState`.
    AgentDriverClient StartAgentFollowing(UINT32 managerState) {
        AgentDriverClient agent = StartAgentAsUser();
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kServiceBackupPolls))
            << AgentLog();
        EXPECT_TRUE(WaitFor([&] { return ReadStateRows().state.state == managerState; },
                            kServiceBackupPolls))
            << Log();
        EXPECT_TRUE(agent.Ask({"mainstate"}).ok);
        return agent;
    }
};

// A one-time backup: the tray blinks between the two backup icons, the
// window shows the row's percent and data sent while the backup runs, then
// the completed display and its notice; the thread ends by itself.
TEST_P(AgentStateWorkers, OneTimeBackupProgressAndCompletion) {
    HoldBackupEnd();
    ASSERT_EQ(RunService({"-s", "bstat"}), 0);
    AgentDriverClient agent = StartAgentFollowing(ZQSDB_STATEMAN_BSI);

    std::set<std::string> icons;
    ASSERT_TRUE(WaitFor(
        [&] {
            icons.insert(agent.Tray()["icon"]);
            return !TextHolding(agent, "Percent Done: ").empty() && icons.count("5") == 1 &&
                   icons.count("6") == 1;
        },
        kServiceBackupPolls))
        << AgentLog();
    const std::string progress = TextHolding(agent, "Percent Done: ");
    EXPECT_TRUE(Shows(agent, "wxStaticText", "Backup in Progress..."));
    EXPECT_NE(progress.find("Backup Type: One Time Backup"), std::string::npos) << progress;
    EXPECT_NE(progress.find("%        Data: "), std::string::npos) << progress;
    EXPECT_TRUE(Shows(agent, "ColouredLink", "Cancel Backup"));
    ASSERT_NO_FATAL_FAILURE(WaitForHeldEndShown(agent));
    ShotOfMainWindow("agent-workers-D2-en.png");

    ReleaseBackupEnd();
    ASSERT_TRUE(WaitFor([&] { return !TextHolding(agent, "Status: Backup Completed").empty(); },
                        kServiceBackupPolls))
        << AgentLog();
    EXPECT_TRUE(Shows(agent, "wxStaticText", "System not Protected"));
    EXPECT_TRUE(Shows(agent, "ColouredLink", "Create Backup"));
    EXPECT_TRUE(WaitFor([&] { return HasNotice(agent, "One Time backup Completed."); },
                        kServiceBackupPolls));
    Shot("agent-workers-D5-en.png");
    EXPECT_TRUE(WaitFor([&] { return agent.Tray()["icon"] == "1"; }, kServiceBackupPolls));
    EXPECT_TRUE(WaitFor(
        [&] { return AgentLog().find("AGENT: BSI_THREAD_TERMINATED") != std::string::npos; },
        kServiceBackupPolls));
    const std::string log = AgentLog();
    EXPECT_LT(log.find("AGENT: BSI_THREAD_BSISTATIC_COMPLETED"),
              log.find("AGENT: BSI_THREAD_TERMINATE\r\n"));
}

// A protection backup: its completion hands over to one protection
// refresher; asking for the main state again starts none; the unclean
// shutdown the service recorded is told once and only its flag is cleared;
// the tray's Exit ends the agent cleanly while the service goes on.
TEST_P(AgentStateWorkers, ProtectionRefresherOnceAndExit) {
    ASSERT_EQ(RunService({"-s", "bprot"}), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto rows = ReadStateRows();
            return rows.state.state == ZQSDB_STATEMAN_CIB && rows.cib.state == 1;
        },
        kServiceBackupPolls))
        << Log();
    {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        ASSERT_EQ(ZQSDB_setstateflag(db, ZQSDB_FLAG_UNGRACE, 1), 0u);
        ZQSDB_closeDB(&db);
    }
    const auto before = ReadStateRows();
    AgentDriverClient agent = StartAgentFollowing(ZQSDB_STATEMAN_CIB);
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Active").empty() &&
                   agent.Tray()["icon"] == "2";
        },
        kServiceBackupPolls))
        << AgentLog();
    EXPECT_TRUE(Shows(agent, "wxStaticText", "System Protected"));
    EXPECT_TRUE(Shows(agent, "ColouredLink", "Cancel Protection"));
    for (const WindowReport& window : agent.Windows()) {
        if (window.className == "ColouredLink" &&
            (window.label == "Backup" || window.label == "Settings" || window.label == "Options")) {
            EXPECT_EQ(window.enabled, true) << window.label << " offered during protection";
        }
    }
    ShotOfMainWindow("agent-workers-A1-en.png");
    ASSERT_TRUE(WaitFor(
        [&] { return AgentLog().find("AGENT: RESET_UNGRACEFUL_FLAG") != std::string::npos; },
        kServiceBackupPolls))
        << AgentLog();
    EXPECT_TRUE(
        HasNotice(agent, "Continuous Protection is active and synchronization has resumed."));
    const auto after = ReadStateRows();
    EXPECT_EQ(after.state.ungrace, 0u);
    EXPECT_EQ(after.state.state, before.state.state);
    EXPECT_EQ(after.state.readerr, before.state.readerr);
    EXPECT_EQ(after.state.recovered, before.state.recovered);
    EXPECT_EQ(after.state.phydiskchg, before.state.phydiskchg);

    // The main state again while protection runs: the refresher that runs
    // keeps showing it, no second one starts and no second notice comes.
    ASSERT_TRUE(agent.Ask({"mainstate"}).ok);
    ASSERT_TRUE(WaitFor(
        [&] { return AgentLog().find("AGENT: CIB_THREAD_ALREADY_RUNNING") != std::string::npos; },
        kServiceBackupPolls))
        << AgentLog();
    std::string log = AgentLog();
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: UNGRACEFUL_SHUTDOWN"), 1u) << log;
    std::map<std::string, std::string> workers = WorkersOf(agent);
    EXPECT_EQ(workers["cib"], "1");
    EXPECT_EQ(workers["action"], "2");

    // The tray's Exit, answered Yes in advance: the refresher is stopped
    // and the agent ends with 0 (its leaks checked by the sanitizer).
    ASSERT_TRUE(agent.AnswerNext("yes"));
    ASSERT_NO_FATAL_FAILURE(ChooseExitFromTrayMenu());
    ASSERT_NO_FATAL_FAILURE(ExpectAgentEndedWithZero());
    log = AgentLog();
    EXPECT_NE(log.find("AGENT: CIB_THREAD_TERMINATED"), std::string::npos) << log;
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(ReadStateRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
}

// The tray's Exit while a backup runs: the progress thread is stopped, the
// agent ends with 0, and the service finishes the backup without it.
TEST_P(AgentStateWorkers, ExitDuringBackupLeavesTheServiceGoingOn) {
    HoldBackupEnd();
    ASSERT_EQ(RunService({"-s", "bstat"}), 0);
    AgentDriverClient agent = StartAgentFollowing(ZQSDB_STATEMAN_BSI);
    ASSERT_TRUE(
        WaitFor([&] { return !TextHolding(agent, "Percent Done: ").empty(); }, kServiceBackupPolls))
        << AgentLog();
    ASSERT_TRUE(agent.AnswerNext("yes"));
    ASSERT_NO_FATAL_FAILURE(ChooseExitFromTrayMenu());
    ASSERT_NO_FATAL_FAILURE(ExpectAgentEndedWithZero());
    const std::string log = AgentLog();
    EXPECT_NE(log.find("AGENT: BSI_THREAD_TERMINATED"), std::string::npos) << log;
    EXPECT_EQ(log.find("AGENT: BSI_THREAD_TERMINATE\r\n"), std::string::npos)
        << "no final display after the stop\n"
        << log;
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    ReleaseBackupEnd();
    const DbBsiRow bsi = WaitForBackupEnd();
    EXPECT_EQ(bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
}

// A protection backup followed from its start: the completed protection
// backup hands over to the protection refresher, once.
TEST_P(AgentStateWorkers, ProtectionBackupHandsOverToOneRefresher) {
    HoldBackupEnd();
    ASSERT_EQ(RunService({"-s", "bprot"}), 0);
    AgentDriverClient agent = StartAgentFollowing(ZQSDB_STATEMAN_BSI);
    ASSERT_TRUE(
        WaitFor([&] { return !TextHolding(agent, "Percent Done: ").empty(); }, kServiceBackupPolls))
        << AgentLog();
    EXPECT_NE(TextHolding(agent, "Percent Done: ").find("Continuous Protection Backup"),
              std::string::npos);
    ReleaseBackupEnd();
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Active").empty() &&
                   agent.Tray()["icon"] == "2";
        },
        kServiceBackupPolls))
        << AgentLog();
    const std::string log = AgentLog();
    const size_t completed = log.find("AGENT: BSI_THREAD_BSIPROTECT_COMPLETED");
    ASSERT_NE(completed, std::string::npos) << log;
    EXPECT_LT(completed, log.find("AGENT: CIB_THREAD_ENTRY"));
    EXPECT_EQ(CountOf(log, "AGENT: START_CIB_THREAD"), 2u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
}

// Protection cancelled at the service while the agent refreshes: the
// cancelled display and its notice once, the refresher ended, no refresh
// after it.
TEST_P(AgentStateWorkers, CancelledProtectionShownOnceAndRefresherEnds) {
    ASSERT_EQ(RunService({"-s", "bprot"}), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto rows = ReadStateRows();
            return rows.state.state == ZQSDB_STATEMAN_CIB && rows.cib.state == 1;
        },
        kServiceBackupPolls))
        << Log();
    AgentDriverClient agent = StartAgentFollowing(ZQSDB_STATEMAN_CIB);
    ASSERT_TRUE(
        WaitFor([&] { return !TextHolding(agent, "Status: Continuous Protection Active").empty(); },
                kServiceBackupPolls))
        << AgentLog();
    ASSERT_EQ(RunService({"-s", "ccan"}), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            return !TextHolding(agent, "Status: Continuous Protection Cancelled").empty() &&
                   WorkersOf(agent)["cib"] == "0";
        },
        kServiceBackupPolls))
        << AgentLog() << Log();
    EXPECT_TRUE(Shows(agent, "wxStaticText", "System not Protected"));
    EXPECT_TRUE(Shows(agent, "ColouredLink", "Create Backup"));
    EXPECT_EQ(WorkersOf(agent)["action"], "4");
    EXPECT_TRUE(HasNotice(agent, "Continuous Protection Cancelled."));
    ShotOfMainWindow("agent-workers-X-en.png");
    // The main state once more (the cancelled protection's display): the
    // refresher is not started again and the final display came once.
    ASSERT_TRUE(agent.Ask({"mainstate"}).ok);
    ASSERT_TRUE(WaitFor([&] { return CountOf(AgentLog(), "AGENT: GET_MAINSTATE") >= 2; },
                        kServiceBackupPolls));
    const std::string log = AgentLog();
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_CIB_CANCELLED"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_TERMINATED"), 1u) << log;
    EXPECT_EQ(CountOf(log, "AGENT: CIB_THREAD_ENTRY"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateWorkers, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
