// The agent's driven build run by the user account on the installation, under
// the GUI harness: the account's profile and SSH settings in its environment,
// the driver's socket in the profile, the agent ended with the test.
#pragma once

#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <vector>

#include "agent_driver_client.h"
#include "agent_installation_fixture.h"
#include "driver_protocol.h"
#include "driver_reports.h"

// The GUI harness's LeakSanitizer list (GTK and its libraries' process-long
// caches), given to the agent, which is built without the harness.
extern "C" const char* __lsan_default_suppressions();

namespace kvagent::testing {

// Polls of 5 ms: two minutes for a GUI program to start on a loaded machine.
inline constexpr int kInstalledAgentPolls = 24000;

class InstalledAgent : public AgentInstallation {
protected:
    using AgentInstallation::AgentInstallation;

    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        AgentInstallation::SetUp();
    }

    void TearDown() override {
        for (pid_t pid : agents_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        AgentInstallation::TearDown();
    }

    // Starts the driven agent as the user account with the arguments (and
    // these "NAME=value" settings added to its environment).
    AgentDriverClient StartAgentAsUser(const std::vector<std::string>& args = {"-a"},
                                       const std::vector<std::string>& environment = {}) {
        const std::string socket = Home() + "/driver-" + std::to_string(agents_.size()) + ".sock";
        const std::string suppressions = machine_.Root() + "/lsan-suppressions.txt";
        std::ofstream(suppressions) << __lsan_default_suppressions();
        chmod(suppressions.c_str(), 0644);
        std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + Home(),
                                         "PUTTYDIR=" + UserPuttyDir(),
                                         "LSAN_OPTIONS=suppressions=" + suppressions,
                                         std::string(driver::kSocketVariable) + "=" + socket};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(KV_AGENT_DRIVEN_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        agents_.push_back(machine_.SpawnAs("User", argv));
        return AgentDriverClient(socket);
    }

    // The screen, into the data folder and beside the agent's README.
    void Shot(const std::string& name) {
        const std::string shot = data_ + "/" + name;
        EXPECT_TRUE(gui_.Screenshot(shot));
        kv::testing::RunShell(
            "cp " + kv::testing::ShellQuoted(shot) + " " +
            kv::testing::ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
    }

    std::string AgentLog() const { return kv::testing::ReadText(data_ + "/kvagent.log"); }

    // A click in the window, `dx` from its left edge (its middle by default)
    // and half way down.
    bool ClickInside(const WindowReport& window, int dx = -1) const {
        return gui_.Click(window.x + (dx >= 0 ? dx : window.width / 2),
                          window.y + window.height / 2);
    }

    kv::testing::GuiHarness gui_;
    std::vector<pid_t> agents_;
};

}  // namespace kvagent::testing
