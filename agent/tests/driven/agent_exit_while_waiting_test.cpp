// Exit chosen from the tray menu while the agent is busy: while it waits for
// the protection thread in a pause or a resume, and while one of its modal
// dialogs is open. The choice is carried out once the wait or the dialog has
// ended: the agent ends by itself, cleanly (the sanitizers end it with an
// error status on a use of freed memory), and never ignores the choice.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/child_watch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/wtext.h>

#include <string>

#include "driven_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

class ExitWhileWaiting : public DrivenAgentTest {
protected:
    // KVAgent.db in the data folder with protection running (the service's
    // state row says so), for the driver's `mainstate`.
    void WriteProtectionDatabase() {
        const std::string path = data_ + "/KVAgent.db";
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(kv::ToUtf16(path).c_str(), &db), ZQSDB_SUCCESS);
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow cib{};
        ASSERT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), ZQSDB_SUCCESS);
        state.state = ZQSDB_STATEMAN_CIB;
        EXPECT_EQ(ZQSDB_setstate(db, &state), ZQSDB_SUCCESS);
        ZQSDB_closeDB(&db);
    }

    // The line's position in the agent's log, npos when it is not there.
    size_t LogPosition(const std::string& line) const { return Log().find(" - " + line + "\r\n"); }

    // The agent started, its icon set and its main state showing protection
    // followed by one protection thread.
    AgentDriverClient StartProtectedAgent() {
        WriteProtectionDatabase();
        AgentDriverClient agent = StartAgent();
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kAgentStartPolls))
            << Log();
        EXPECT_TRUE(agent.Ask({"mainstate"}).ok);
        EXPECT_TRUE(WaitFor(
            [&] {
                DriverAnswer workers = agent.Ask({"workers"});
                return workers.ok && !workers.records.empty() && workers.records[0].size() == 2 &&
                       workers.records[0][1] == "1";
            },
            kAgentToolPolls))
            << Log();
        return agent;
    }
};

// Pause and resume each wait for the old protection thread's end before they
// start the next one; Exit is chosen while they wait.
TEST_F(ExitWhileWaiting, ExitWhileWaitingForTheProtectionThreadEndsAfterTheWait) {
    struct Case {
        const char* request;
        const char* doneLine;
    };
    const Case cases[] = {
        {"resumesync", "AGENT: CIB_SYNC_RESUMED"},
        {"pausesync", "AGENT: CIB_SYNC_PAUSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A log of this case alone.
        unlink((data_ + "/kvagent.log").c_str());
        AgentDriverClient agent = StartProtectedAgent();
        // The question "Do you really want to exit" answered Yes.
        ASSERT_TRUE(agent.AnswerNext("yes"));
        ASSERT_TRUE(agent.Ask({c.request, "exit"}).ok);
        EXPECT_EQ(EndOf(agent), 0) << Log();
        const std::string log = Log();
        const size_t done = LogPosition(c.doneLine);
        const size_t exiting = LogPosition("AGENT: KVAGENT_EXITING");
        ASSERT_NE(done, std::string::npos) << log;
        ASSERT_NE(exiting, std::string::npos) << log;
        EXPECT_LT(done, exiting) << "Exit carried out only after the wait\n" << log;
        EXPECT_NE(LogPosition("AGENT: KVAGENT_EXIT"), std::string::npos) << log;
        EXPECT_NE(LogPosition("AGENT: CLOSE_DB"), std::string::npos) << log;
    }
}

// A modal dialog of the agent: Exit chosen while it is open waits for its
// end (the dialog's opener still uses the main window), then asks and ends.
TEST_F(ExitWhileWaiting, ExitWhileWaitingOnAModalDialogEndsWhenItCloses) {
    AgentDriverClient agent = StartAgent();
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentStartPolls)) << Log();
    ASSERT_TRUE(agent.Open("About"));
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("^About Korvane Agent$"); }, kAgentToolPolls))
        << Log();
    ASSERT_TRUE(agent.AnswerNext("yes"));
    ASSERT_TRUE(agent.Ask({"trayexit"}).ok);
    // Handled after the choice (queued before it): the dialog is still open
    // and the agent runs.
    ASSERT_TRUE(agent.Ping()) << Log();
    EXPECT_EQ(agent.OpenedResult("About"), "open");
    EXPECT_EQ(Log().find("AGENT: KVAGENT_EXITING"), std::string::npos) << Log();

    ASSERT_TRUE(gui_.ClickCloseBox("^About Korvane Agent$"));
    EXPECT_EQ(EndOf(agent), 0) << Log();
    EXPECT_NE(LogPosition("AGENT: KVAGENT_EXIT"), std::string::npos) << Log();
    EXPECT_NE(LogPosition("AGENT: CLOSE_DB"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kvagent::testing
