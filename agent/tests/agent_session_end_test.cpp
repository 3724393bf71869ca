// The agent holding the end of the user's session, on a real machine: the
// agent (its test build, with the dialogs' stand-ins, or the product) is a Run
// entry of the account's logon on the harness's display, and another program
// of the session asks for the end through the `shutdown` stand-in. A schedule
// holds a log-off and opens the shutdown dialog; Cancel there lets the next
// query be held again, a log-off chosen there passes it and the session ends.
// Without a schedule or a database the end is not held; the host's own
// shutdown cannot be held and is only logged.
#include <signal.h>

#include <string>

#include "agent_logon_fixture.h"

namespace {

using kv::testing::WaitFor;
using kvagent_testing::AgentLogon;
using kvagent_testing::kPolls;
using kvagent_testing::kToolPolls;

class AgentSessionEnd : public AgentLogon {};

TEST_F(AgentSessionEnd, AgentSessionEndHeldWhileScheduledUntilChosen) {
    WriteSchedule();
    ASSERT_TRUE(LogOn(2)) << Log();

    // Held: vetoed, logged, and the shutdown dialog opens.
    EXPECT_TRUE(AskLogoff(0));
    ASSERT_TRUE(RecordedSoon("vetoed")) << Log();
    EXPECT_TRUE(Logged("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE")) << Log();
    ASSERT_TRUE(WaitFor([&] { return ShutDownDialogShown(); }, kToolPolls)) << Log();
    Shot("agent-shutdown-dialog.png");
    EXPECT_TRUE(LoggedOn());

    // Cancel: the dialog goes and nothing is let through.
    ASSERT_TRUE(ChooseInShutDownDialog(3, 1));
    EXPECT_TRUE(WaitFor([&] { return !ShutDownDialogShown(); }, kToolPolls));
    EXPECT_TRUE(AskLogoff(1));
    ASSERT_TRUE(RecordedSoon("vetoed", 2)) << Log();
    EXPECT_TRUE(LoggedOn());
    ASSERT_TRUE(WaitFor([&] { return ShutDownDialogShown(); }, kToolPolls)) << Log();

    // Log off chosen: the agent's own request passes its query, the session ends.
    ASSERT_TRUE(ChooseInShutDownDialog(2, 1));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(Recorded("vetoed"), 2);
    EXPECT_EQ(Recorded("logoff-request"), 3);
    EXPECT_EQ(Log().find("GETSTATE_DB_ERROR"), std::string::npos) << Log();
}

// The product opens one dialog per held request: a second log-off while the
// first dialog is open is held too and opens a second one; the close box of
// one withdraws nothing of the other, which still logs off.
TEST_F(AgentSessionEnd, AgentSessionEndProductOpensOneDialogPerRequest) {
    WriteSchedule();
    ASSERT_TRUE(LogOn(2, KV_AGENT_PATH)) << Log();
    EXPECT_TRUE(AskLogoff(0));
    ASSERT_TRUE(RecordedSoon("vetoed")) << Log();
    EXPECT_TRUE(Logged("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE")) << Log();
    ASSERT_TRUE(WaitFor([&] { return ShutDownDialogShown(); }, kToolPolls)) << Log();
    EXPECT_TRUE(AskLogoff(1));
    ASSERT_TRUE(RecordedSoon("vetoed", 2)) << Log();
    EXPECT_TRUE(LoggedOn());
    ASSERT_TRUE(WaitFor([&] { return DialogCount() == 2; }, kToolPolls)) << Log();

    ASSERT_TRUE(gui_.ClickCloseBox("^Korvane Agent$"));
    ASSERT_TRUE(WaitFor([&] { return DialogCount() == 1; }, kToolPolls)) << Log();
    EXPECT_TRUE(WaitFor([&] { return Logged("AGENT: SHUTDOWN_LOGOFF_CLOSED"); }, kPolls));
    ASSERT_TRUE(ChooseInShutDownDialog(2, 1));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(Recorded("vetoed"), 2);
}

// Nothing scheduled and no database yet (the service never answered): the
// rows cannot be read, the end is not held.
TEST_F(AgentSessionEnd, AgentSessionEndNotHeldWithoutScheduleOrDatabase) {
    ASSERT_TRUE(LogOn(1)) << Log();
    EXPECT_TRUE(AskLogoff(0));
    EXPECT_TRUE(RecordedSoon("logged-off")) << Log();
    EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
    EXPECT_EQ(Recorded("vetoed"), 0);
    EXPECT_TRUE(Logged("AGENT: SHUTDOWN_LOGOFF_GETSTATE_DB_ERROR")) << Log();
    EXPECT_NE(access((data_ + "/KVAgent.db").c_str(), F_OK), 0) << "no database created";
}

// The host's own shutdown asks without the right to veto: even with a
// schedule the agent only logs it.
TEST_F(AgentSessionEnd, AgentSessionEndHostShutdownOnlyLogged) {
    WriteSchedule();
    ASSERT_TRUE(LogOn(0)) << Log();
    ASSERT_EQ(kill(machine_->HostPid(), SIGTERM), 0);
    EXPECT_TRUE(RecordedSoon("orderly-shutdown"));
    EXPECT_TRUE(WaitFor([&] { return Logged("AGENT: FORCE_SHUTDOWN_RESTART"); }, kPolls)) << Log();
    EXPECT_EQ(Recorded("vetoed"), 0);
    EXPECT_EQ(Log().find("SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE"), std::string::npos) << Log();
}

}  // namespace
