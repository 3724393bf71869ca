// The driven agent run by the user account on the installation.
#include <pwd.h>

#include <fstream>
#include <string>

#include "installed_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

// The real user id a process runs as (-1 when it cannot be read).
long RealUidOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

class AgentStateInstalledAgent : public InstalledAgent {};

// The account's agent starts on the installation: its tray icon set, its log
// in the shared data folder, the process the account's own.
TEST_P(AgentStateInstalledAgent, StartsAsTheUser) {
    AgentDriverClient agent = StartAgentAsUser();
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kInstalledAgentPolls))
        << AgentLog();
    ASSERT_TRUE(agent.Ping());
    EXPECT_EQ(agent.Tray()["installed"], "1");
    const passwd* user = getpwnam(kv::testing::TestUserName());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(RealUidOf(agents_.at(0)), static_cast<long>(user->pw_uid));
    EXPECT_NE(AgentLog().find("---------- Korvane"), std::string::npos) << AgentLog();
    EXPECT_EQ(AgentLog().find("SYSTRAY_ICON_ERR"), std::string::npos) << AgentLog();
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateInstalledAgent, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
