// The main window's link to the schedule runner, its steps taken apart from
// the window and the socket: each case drives a link state of its own
// through the connects, the message kept for a reconnect and the runner's
// message arriving in parts.
#include <gtest/gtest.h>

#include <vector>

#include "runner_link_steps.h"

namespace {

using kvagent::RunnerBytes;
using kvagent::RunnerConnectEnd;
using kvagent::RunnerLinkState;

std::vector<std::string> Lines(const RunnerConnectEnd& end) {
    std::vector<std::string> lines;
    for (const wxString& line : end.logLines) {
        lines.push_back(line.utf8_string());
    }
    return lines;
}

// Every try of the window build's connect fails: the link error once the
// last one was made, no probe started.
TEST(RunnerLinkSteps, RunnerStartupConnectGivesUpAfterEveryTryAndShowsTheLinkError) {
    RunnerLinkState link;
    ASSERT_TRUE(kvagent::BeginRunnerConnect(link));
    EXPECT_TRUE(link.forStartup);
    EXPECT_FALSE(kvagent::BeginRunnerConnect(link)) << "one connect at a time";
    int tries = 0;
    for (;;) {
        kvagent::BeginRunnerTry(link);
        ++tries;
        if (!kvagent::RunnerTryFailed(link)) {
            break;
        }
    }
    EXPECT_EQ(tries, kvagent::kRunnerConnectTries);
    const RunnerConnectEnd end = kvagent::EndRunnerConnect(link, false);
    EXPECT_EQ(Lines(end), std::vector<std::string>{"AGENT: KVTASKAPP_SOCKET_CONNECT FAILED"});
    EXPECT_TRUE(end.showLinkError);
    EXPECT_FALSE(end.startHeartBeat);
    EXPECT_FALSE(end.send);
    EXPECT_FALSE(link.connecting);
    EXPECT_FALSE(link.connected);
}

// The window build's connect that succeeds starts the service probe.
TEST(RunnerLinkSteps, RunnerStartupConnectStartsTheServiceProbe) {
    RunnerLinkState link;
    ASSERT_TRUE(kvagent::BeginRunnerConnect(link));
    kvagent::BeginRunnerTry(link);
    const RunnerConnectEnd end = kvagent::EndRunnerConnect(link, true);
    EXPECT_EQ(Lines(end), std::vector<std::string>{"AGENT: KVTASKAPP_SOCKET_CONNECT OK"});
    EXPECT_TRUE(end.startHeartBeat);
    EXPECT_FALSE(end.showLinkError);
    EXPECT_FALSE(end.send);
    EXPECT_TRUE(link.connected);
    EXPECT_FALSE(kvagent::BeginRunnerConnect(link)) << "the link is up";
}

// A message without a link waits for the reconnect, which is not the
// window build's: it sends the message when it succeeds and only logs when
// it fails; the latest message is the one kept.
TEST(RunnerLinkSteps, RunnerMessageWithoutLinkWaitsForTheReconnect) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "reconnected" : "reconnect failed");
        RunnerLinkState link;
        EXPECT_FALSE(kvagent::RunnerLinkUp(link));
        kvagent::KeepForReconnect(link, 0x51);
        kvagent::KeepForReconnect(link, kvagent::kRunnerReloadSchedule);
        ASSERT_TRUE(kvagent::BeginRunnerConnect(link));
        EXPECT_FALSE(link.forStartup);
        kvagent::BeginRunnerTry(link);
        const RunnerConnectEnd end = kvagent::EndRunnerConnect(link, connected);
        EXPECT_FALSE(end.showLinkError);
        EXPECT_FALSE(end.startHeartBeat);
        EXPECT_FALSE(link.pending);
        if (connected) {
            EXPECT_EQ(Lines(end), std::vector<std::string>{"AGENT: KVTASKAPP_SOCKET_CONNECT OK"});
            ASSERT_TRUE(end.send);
            EXPECT_EQ(*end.send, kvagent::kRunnerReloadSchedule);
        } else {
            EXPECT_EQ(Lines(end),
                      (std::vector<std::string>{"AGENT: KVTASKAPP_SOCKET_CONNECT FAILED",
                                                "AGENT: SOCKET_CONNECT_FAILED"}));
            EXPECT_FALSE(end.send);
        }
    }
}

// The runner's message taken as its bytes arrive: whole only at its sixth
// byte (bytes beyond it are not taken), a short one given up reads as
// unknown, and a lost socket drops what came.
TEST(RunnerLinkSteps, RunnerMessageArrivesInPartsAndIsTakenWhole) {
    const unsigned char started[] = {kvagent::kRunnerStartedBackup, 0, 0, 0, 0, 0, 0x40, 0x40};
    RunnerLinkState link;
    EXPECT_EQ(kvagent::AddRunnerBytes(link, started, 0), RunnerBytes::None);
    EXPECT_EQ(kvagent::AddRunnerBytes(link, started, 2), RunnerBytes::Partial);
    EXPECT_EQ(kvagent::AddRunnerBytes(link, started + 2, 3), RunnerBytes::Partial);
    EXPECT_EQ(kvagent::AddRunnerBytes(link, started + 5, 3), RunnerBytes::Whole);
    EXPECT_EQ(link.partial.size(), kvagent::kRunnerMessageBytes);
    const kvagent::RunnerMessage whole = kvagent::TakeRunnerMessage(link);
    EXPECT_TRUE(whole.startedBackup);
    EXPECT_TRUE(link.partial.empty());

    EXPECT_EQ(kvagent::AddRunnerBytes(link, started, 4), RunnerBytes::Partial);
    const kvagent::RunnerMessage shortOne = kvagent::TakeRunnerMessage(link);
    EXPECT_FALSE(shortOne.startedBackup);
    EXPECT_EQ(shortOne.logLine, kvagent::ReadRunnerMessage(started, 4).logLine);
    EXPECT_TRUE(link.partial.empty());

    link.connected = true;
    EXPECT_EQ(kvagent::AddRunnerBytes(link, started, 3), RunnerBytes::Partial);
    kvagent::ForgetRunnerSocket(link);
    EXPECT_FALSE(link.connected);
    EXPECT_TRUE(link.partial.empty());
    EXPECT_FALSE(kvagent::RunnerLinkUp(link));
}

}  // namespace
