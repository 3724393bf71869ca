// The end of the session's query handled apart from the application: each
// case builds its own agent state in a working folder of its own (the
// schedule file, a real state database), asks with a close event and looks
// at what the handler did with it, with the state and in the log.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/wtext.h>
#include <wx/event.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "working_folder.h"
#include "agent_state.h"
#include "session_end.h"

namespace {

std::vector<std::string> LogMessages() {
    std::ifstream in("kvagent.log", std::ios::binary);
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(in, line)) {
        const size_t dash = line.find(" - ");
        std::string message = dash == std::string::npos ? line : line.substr(dash + 3);
        if (!message.empty() && message.back() == '\r') {
            message.pop_back();
        }
        messages.push_back(message);
    }
    return messages;
}

class SessionEndStep : public ::testing::Test {
protected:
    void SetUp() override {
        working_.emplace("kvagent-session-end");
        ASSERT_TRUE(working_->Ready());
        folder_ = working_->Path();
    }
    void TearDown() override {
        if (database_ != nullptr) {
            ZQSDB_closeDB(&database_);
        }
        working_.reset();
    }

    // A real state database in the folder with the manager's state.
    ZQSDB_DBHANDLE DatabaseWithState(UINT32 managerState) {
        const std::u16string path = kv::ToUtf16(folder_ + "/KVAgent.db");
        EXPECT_EQ(ZQSDB_openDB(path.c_str(), &database_), 0u);
        DbStateRow row{};
        row.state = managerState;
        EXPECT_EQ(ZQSDB_setstate(database_, &row), 0u);
        return database_;
    }

    std::optional<kvagent::testing::FreshWorkingFolder> working_;
    std::string folder_;
    ZQSDB_DBHANDLE database_ = nullptr;
};

TEST_F(SessionEndStep, SessionEndQueryPassesVetoesOrLogsFromItsOwnState) {
    // The agent's state and its folder.
    struct Given {
        int endSessionAllowed;
        bool scheduleFile;
        bool scheduleLapsed;
        std::optional<UINT32> managerState;  // none: no database yet
    };
    struct Query {
        bool canVeto;
        bool loggingOff;
    };
    // What the handler did: let the query through, vetoed it (and offered the
    // choice), the log-off flag it left and the lines it logged.
    struct Outcome {
        bool passed;
        bool vetoed;
        int logoffRequested;
        std::vector<std::string> log;
    };
    struct Case {
        const char* name;
        Given given;
        Query query;
        Outcome outcome;
    };
    const UINT32 bsi = ZQSDB_STATEMAN_BSI;
    const Case cases[] = {
        {"the user's choice lets the query through",
         {1, true, false, bsi},
         {true, true},
         {true, false, 0, {}}},
        {"a lapsed schedule is no reason to hold the session",
         {0, true, true, std::nullopt},
         {true, false},
         {true, false, 0, {}}},
        {"a forced query is only logged",
         {0, false, false, bsi},
         {false, false},
         {false, false, 0, {"AGENT: FORCE_SHUTDOWN_RESTART"}}},
        {"a schedule ahead holds a log-off",
         {0, true, false, std::nullopt},
         {true, true},
         {false, true, 1, {"AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE"}}},
        {"no database yet: logged, the query goes on",
         {0, false, false, std::nullopt},
         {true, false},
         {false, false, 0, {"AGENT: SHUTDOWN_LOGOFF_GETSTATE_DB_ERROR"}}},
        {"a running full backup holds a shutdown",
         {0, false, false, bsi},
         {true, false},
         {false, true, 0, {"AGENT: SHUTDOWN_LOGOFF_BSI_ACTIVE"}}},
        {"protection holds nothing",
         {0, false, false, ZQSDB_STATEMAN_CIB},
         {true, true},
         {false, false, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("kvagent.log");
        unlink("ScheduleCfg");
        if (database_ != nullptr) {
            ZQSDB_closeDB(&database_);
        }
        unlink("KVAgent.db");
        if (c.given.scheduleFile) {
            std::ofstream("ScheduleCfg") << "OTB\n";
        }

        kvagent::AgentState state;
        state.sessionEnd.endSessionAllowed = c.given.endSessionAllowed;
        state.schedule.lapsed = c.given.scheduleLapsed;
        if (c.given.managerState) {
            state.database = DatabaseWithState(*c.given.managerState);
        }
        wxCloseEvent event(wxEVT_QUERY_END_SESSION);
        event.SetCanVeto(c.query.canVeto);
        event.SetLoggingOff(c.query.loggingOff);
        int offered = 0;
        kvagent::HandleQueryEndSession(event, state, [&offered] { ++offered; });

        EXPECT_EQ(event.GetSkipped(), c.outcome.passed);
        EXPECT_EQ(event.GetVeto(), c.outcome.vetoed);
        EXPECT_EQ(offered, c.outcome.vetoed ? 1 : 0);
        EXPECT_EQ(state.sessionEnd.logoffRequested, c.outcome.logoffRequested);
        EXPECT_EQ(LogMessages(), c.outcome.log);
    }
}

// Two agents' states in one process stay apart: what one handler records
// is not seen by the other.
TEST_F(SessionEndStep, SessionEndStatesOfTwoAgentsStayApart) {
    std::ofstream("ScheduleCfg") << "OTB\n";
    kvagent::AgentState first;
    kvagent::AgentState second;
    second.sessionEnd.endSessionAllowed = 1;
    wxCloseEvent logoff(wxEVT_QUERY_END_SESSION);
    logoff.SetCanVeto(true);
    logoff.SetLoggingOff(true);
    kvagent::HandleQueryEndSession(logoff, first, [] {});
    EXPECT_TRUE(logoff.GetVeto());
    EXPECT_EQ(first.sessionEnd.logoffRequested, 1);

    wxCloseEvent again(wxEVT_QUERY_END_SESSION);
    again.SetCanVeto(true);
    again.SetLoggingOff(true);
    kvagent::HandleQueryEndSession(again, second, [] { FAIL() << "no choice offered"; });
    EXPECT_TRUE(again.GetSkipped());
    EXPECT_FALSE(again.GetVeto());
    EXPECT_EQ(second.sessionEnd.logoffRequested, 0);
}

}  // namespace
