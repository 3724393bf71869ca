// The shutdown dialog on the road: the product agent runs as the user (a Run
// entry of the account's logon on the harness's display) with a backup
// schedule set and the state database the service made, and another program
// asks to end the session. The agent holds the request and its dialog is
// driven by X input alone; the machine's lifecycle log says what was asked of
// it and what came of it.
#include <kvStateDb.h>
#include <kvtest/service_manager.h>
#include <pwd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent_logon_fixture.h"

namespace {

using kv::testing::ReadText;
using kv::testing::WaitFor;
using kvagent_testing::AgentLogon;
using kvagent_testing::kPolls;
using kvagent_testing::kToolPolls;

// Planned, application, other: the reason of the agent's own requests.
constexpr const char* kAgentReason = "2147745792";

// One line of lifecycle.log: kind, time, account, api, flags, reason,
// reboot, time-out.
struct Record {
    std::string kind;
    std::string account;
    std::string api;
    unsigned flags = 0;
    std::string reason;
    std::string reboot;
};

class ShutdownRoad : public AgentLogon {
protected:
    // KVAgent.db as the service leaves it, which the user's agent may write.
    void MakeDatabase() {
        const std::string path = data_ + "/KVAgent.db";
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(kv::ToUtf16(path).c_str(), &db), ZQSDB_SUCCESS);
        ZQSDB_closeDB(&db);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }

    // KVW_BSI_SHUTDOWN as stored; nothing when absent.
    std::optional<std::string> StoredRequest() const {
        std::optional<std::string> value;
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(kv::ToUtf16(data_ + "/KVAgent.db").c_str(), &db) != ZQSDB_SUCCESS) {
            ADD_FAILURE() << "KVAgent.db cannot be opened";
            return value;
        }
        WCHAR text[ZQSDB_TEXT_CHARS] = {};
        if (ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, text) == ZQSDB_SUCCESS) {
            value = kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
        }
        ZQSDB_closeDB(&db);
        return value;
    }

    std::vector<Record> Records(const std::string& kind) const {
        std::istringstream lines(ReadText(machine_->Root() + "/lifecycle.log"));
        std::string line;
        std::vector<Record> records;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            Record r;
            std::string time;
            fields >> r.kind >> time >> r.account >> r.api >> r.flags >> r.reason >> r.reboot;
            if (r.kind == kind) {
                records.push_back(r);
            }
        }
        return records;
    }

    // The agent's own request of this kind: its reason is the agent's.
    std::optional<Record> AgentRequest(const std::string& kind) const {
        for (const Record& r : Records(kind)) {
            if (r.reason == kAgentReason) {
                return r;
            }
        }
        return std::nullopt;
    }

    static std::string UserAccount() {
        const passwd* user = getpwnam(kv::testing::TestUserName());
        return user != nullptr ? std::to_string(user->pw_uid) : "?";
    }

    // A program of the machine's own (LocalSystem) asks to shut down.
    static bool AskShutdownAsSystem() { return kv::testing::AskMachineToShutDown("shutdown") == 0; }

    // The agent's message box, answered with its OK button (pressed by its
    // label: the toolkit's and the generic box place it differently).
    bool AnswerBox(const std::string& caption) {
        int x = 0, y = 0, width = 0, height = 0;
        if (!WaitFor([&] { return Geometry(caption, &x, &y, &width, &height); }, kToolPolls)) {
            return false;
        }
        Shot("agent-shutdown-refused.png");
        return gui_.PressButton(caption, 'o') &&
               WaitFor([&] { return !gui_.WindowShown(caption); }, kToolPolls);
    }
};

// Log off with "Shut down after backup completed": the wish is stored for
// the service, the agent asks to log off with its reason, not forced, lets
// that query pass, and the session ends. Only the Log off row was shown.
TEST_F(ShutdownRoad, ShutdownRoadLogOffTickedStoresRequest) {
    ASSERT_NO_FATAL_FAILURE(MakeDatabase());
    WriteSchedule();
    ASSERT_TRUE(LogOn(1, KV_AGENT_PATH)) << Log();
    EXPECT_TRUE(AskLogoff(0));
    ASSERT_TRUE(RecordedSoon("vetoed")) << Log();
    EXPECT_EQ(WaitForShutDownDialogLinks(1).size(), 1u) << "only the Log off row";

    ASSERT_TRUE(TickShutDownAfterBackup(1));
    ASSERT_TRUE(ChooseInShutDownDialog(2, 1));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(StoredRequest(), "Y") << Log();
    const std::optional<Record> request = AgentRequest("logoff-request");
    ASSERT_TRUE(request.has_value()) << ReadText(machine_->Root() + "/lifecycle.log");
    EXPECT_EQ(request->api, "ExitWindowsEx");
    EXPECT_EQ(request->flags, 0u) << "a log-off, not forced";
    EXPECT_EQ(request->account, UserAccount());
    EXPECT_EQ(Recorded("vetoed"), 1) << "the agent's own request passed";
    EXPECT_TRUE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN")) << Log();
    EXPECT_FALSE(Logged("AGENT: SET_SHUTDOWN_DB_FAILED")) << Log();
}

// Shut down and Restart, each asked by a program of the session and held:
// three rows, and the agent's own request ends in an orderly shutdown or a
// reboot.
struct EndCase {
    const char* askFlag;
    int choice;
    unsigned flags;
    const char* reboot;
};

// Its name in the test list.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << "shutdown " << c.askFlag;
}

class ShutdownRoadEnd : public ShutdownRoad, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShutdownRoadEnd, ShutdownRoadEndsTheMachine) {
    const EndCase& c = GetParam();
    askFlag_ = c.askFlag;
    WriteSchedule();
    ASSERT_TRUE(LogOn(1, KV_AGENT_PATH)) << Log();
    EXPECT_TRUE(AskLogoff(0));
    ASSERT_TRUE(RecordedSoon("vetoed")) << Log();
    EXPECT_EQ(WaitForShutDownDialogLinks(3).size(), 3u) << "Shut down, Restart and Log off";

    ASSERT_TRUE(ChooseInShutDownDialog(c.choice, 3));
    ASSERT_TRUE(RecordedSoon("orderly-shutdown")) << Log();
    const std::optional<Record> request = AgentRequest("shutdown-request");
    ASSERT_TRUE(request.has_value()) << ReadText(machine_->Root() + "/lifecycle.log");
    EXPECT_EQ(request->api, "ExitWindowsEx");
    EXPECT_EQ(request->flags, c.flags) << "not forced";
    EXPECT_EQ(request->reboot, c.reboot);
    EXPECT_EQ(request->account, UserAccount());
    EXPECT_EQ(Recorded("vetoed"), 1) << "the agent's own request passed";
    if (std::string(c.reboot) == "1") {
        EXPECT_TRUE(RecordedSoon("boot", 2)) << "the machine came up again";
    }
}

INSTANTIATE_TEST_SUITE_P(ShutdownRoad, ShutdownRoadEnd,
                         ::testing::Values(EndCase{"/s", 0, EWX_POWEROFF, "0"},
                                           EndCase{"/r", 1, EWX_REBOOT, "1"}),
                         [](const ::testing::TestParamInfo<EndCase>& item) {
                             return std::string(item.param.choice == 0 ? "ShutDown" : "Restart");
                         });

// The account may not shut down: Shut down is refused with its box, the
// agent holds the next request again with a new dialog, and Log off, which
// needs no privilege, still ends the session.
class ShutdownRoadWithheld : public ShutdownRoad {
protected:
    void SetUp() override {
        extraIni_ = "[Policy]\nUserShutdownPrivilege=withheld\n";
        ShutdownRoad::SetUp();
    }
};

TEST_F(ShutdownRoadWithheld, ShutdownRoadPrivilegeWithheld) {
    ASSERT_NO_FATAL_FAILURE(MakeDatabase());
    WriteSchedule();
    ASSERT_TRUE(LogOn(0, KV_AGENT_PATH)) << Log();
    ASSERT_TRUE(AskShutdownAsSystem());
    ASSERT_TRUE(RecordedSoon("vetoed")) << Log();
    EXPECT_EQ(WaitForShutDownDialogLinks(3).size(), 3u);

    ASSERT_TRUE(ChooseInShutDownDialog(0, 3));
    ASSERT_TRUE(AnswerBox("^Korvane Agent: Information$")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !ShutDownDialogShown(); }, kToolPolls)) << Log();
    EXPECT_TRUE(Logged("AGENT: AdjustTokenPrivileges_Error")) << Log();
    EXPECT_TRUE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_SHUTDOWN_FAILED")) << Log();
    EXPECT_FALSE(AgentRequest("shutdown-request").has_value());
    EXPECT_TRUE(LoggedOn());

    // Not let through: the next request is held with a new dialog.
    ASSERT_TRUE(AskShutdownAsSystem());
    ASSERT_TRUE(RecordedSoon("vetoed", 2)) << Log();
    ASSERT_EQ(WaitForShutDownDialogLinks(3).size(), 3u);
    ASSERT_TRUE(ChooseInShutDownDialog(2, 3));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_TRUE(AgentRequest("logoff-request").has_value());
    EXPECT_EQ(Recorded("orderly-shutdown"), 0);
    EXPECT_FALSE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF_FAILED")) << Log();
}

// Cancel and the close box take back a stored wish to shut down after the
// backup; each later log-off is held again.
TEST_F(ShutdownRoad, ShutdownRoadCancelAndCloseWithdraw) {
    ASSERT_NO_FATAL_FAILURE(MakeDatabase());
    WriteSchedule();
    ASSERT_TRUE(LogOn(3, KV_AGENT_PATH)) << Log();
    struct Step {
        bool closeBox;
        const char* line;
    };
    const Step steps[] = {{true, "AGENT: SHUTDOWN_LOGOFF_CLOSED"},
                          {false, "AGENT: SHUTDOWN_LOGOFF_CANCELLED"}};
    int asker = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(kv::ToUtf16(data_ + "/KVAgent.db").c_str(), &db), ZQSDB_SUCCESS);
        ASSERT_EQ(ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y"), ZQSDB_SUCCESS);
        ZQSDB_closeDB(&db);
        EXPECT_TRUE(AskLogoff(asker));
        ++asker;
        ASSERT_TRUE(RecordedSoon("vetoed", asker)) << Log();
        ASSERT_EQ(WaitForShutDownDialogLinks(1).size(), 1u) << "only the Log off row";
        ASSERT_TRUE(step.closeBox ? gui_.ClickCloseBox("^Korvane Agent$")
                                  : ChooseInShutDownDialog(3, 1));
        EXPECT_TRUE(WaitFor([&] { return Logged(step.line); }, kPolls)) << Log();
        EXPECT_TRUE(WaitFor([&] { return !ShutDownDialogShown(); }, kToolPolls));
        EXPECT_EQ(StoredRequest(), std::nullopt);
    }
    EXPECT_TRUE(AskLogoff(asker));
    EXPECT_TRUE(RecordedSoon("vetoed", 3)) << Log();
    EXPECT_TRUE(LoggedOn());
    EXPECT_EQ(Recorded("logged-off"), 0);
}

}  // namespace
