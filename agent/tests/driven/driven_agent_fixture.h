// A test machine under the GUI harness with the agent's driven build: the
// data folder with the tray icons, the account's profile, agents started
// each with a driver socket of its own, their log and screenshots.
#pragma once

#include <gtest/gtest.h>
#include <kvtest/gui_harness.h>
#include <kvtest/test_machine.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "agent_driver_client.h"

namespace kvagent::testing {

// Polls of 5 ms: two minutes for a GUI program to start on a loaded machine.
inline constexpr int kAgentStartPolls = 24000;
// Polls that run an X tool or ask the driver (tens of milliseconds apiece).
inline constexpr int kAgentToolPolls = 2400;

class DrivenAgentTest : public ::testing::Test {
protected:
    explicit DrivenAgentTest(const kv::testing::GuiOptions& gui = {},
                             const kv::testing::MachineOptions& machine = {})
        : gui_(gui), machine_(machine) {}

    void SetUp() override;
    void TearDown() override;

    // Starts the driven agent as the account with the arguments; its driver
    // answers on the client's socket.
    AgentDriverClient StartAgent(const std::vector<std::string>& args = {"-a"});
    // The exit status once the agent ends by itself, -1 when it did not.
    int EndOf(const AgentDriverClient& agent);

    // The screen, into the data folder and beside the agent's README
    // (the build's agent folder).
    void Shot(const std::string& name);
    std::string Log() const;
    // XTest: moves the pointer to a screen point (and clicks the button).
    bool PointerTo(int x, int y) const;
    bool ClickAt(int x, int y, int button = 1) const;
    // The machine clock, in milliseconds since it started.
    static unsigned long long MachineMs();

    kv::testing::GuiHarness gui_;
    kv::testing::TestMachine machine_;
    std::string data_;
    std::string home_;

private:
    struct Agent {
        pid_t pid;
        std::string socket;
    };
    std::vector<Agent> agents_;
};

}  // namespace kvagent::testing
