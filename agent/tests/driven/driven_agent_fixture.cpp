/*
 * Test fixture that starts the driven agent as child processes. SetUp checks that the GUI harness
 * is ready and prepares the agent's folders. StartAgent spawns one agent per call, each with its
 * own driver socket, and records its pid and socket. EndOf waits for a recorded agent to exit and
 * returns its status; TearDown kills and reaps any agent still recorded. The remaining helpers
 * read the agent log, take screenshots and move or click the pointer on the display.
 */
#include "driven_agent_fixture.h"

#include <kvtest/child_watch.h>
#include <kvtest/shell_command.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/base.h>
#include <win32/time.h>

#include "../agent_spawn.h"
#include "driver_protocol.h"

namespace kvagent::testing {

using kv::testing::ShellQuoted;

void DrivenAgentTest::SetUp() {
    ASSERT_TRUE(gui_.Ready()) << gui_.Error();
    ASSERT_NO_FATAL_FAILURE(kvagent_testing::PrepareAgentFolders(
        machine_.ProgramData(), machine_.Root(), KV_AGENT_RESOURCE_DIR, data_, home_));
}

void DrivenAgentTest::TearDown() {
    // Agents that EndOf has not reaped are killed and waited for here, so none outlives the test.
    for (const Agent& agent : agents_) {
        kill(agent.pid, SIGKILL);
        waitpid(agent.pid, nullptr, 0);
    }
}

AgentDriverClient DrivenAgentTest::StartAgent(const std::vector<std::string>& args) {
    // Sockets are named by how many agents are recorded so far: driver-0.sock first, then
    // driver-1.sock.
    std::string socket = machine_.Root() + "/driver-" + std::to_string(agents_.size()) + ".sock";
    std::vector<std::string> argv = {KV_AGENT_DRIVEN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The account's profile is the machine's.
    const pid_t pid =
        kvagent_testing::SpawnAgent(argv, home_, machine_.Root() + "/lsan-suppressions.txt",
                                    {std::string(driver::kSocketVariable) + "=" + socket});
    agents_.push_back({pid, socket});
    return AgentDriverClient(socket);
}

int DrivenAgentTest::EndOf(const AgentDriverClient& agent) {
    for (auto it = agents_.begin(); it != agents_.end(); ++it) {
        if (it->socket != agent.SocketPath()) {
            continue;
        }
        int status = 0;
        pid_t pid = it->pid;
        // If the agent has not exited within kAgentStartPolls, this returns -1 and the agent stays
        // recorded, so TearDown still kills it.
        if (!kv::testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  kAgentStartPolls)) {
            return -1;
        }
        agents_.erase(it);
        // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
}

void DrivenAgentTest::Shot(const std::string& name) {
    std::string shot = data_ + "/" + name;
    EXPECT_TRUE(gui_.Screenshot(shot));
    // The shot is first saved in the data folder, then copied under the same name into
    // KV_SCREENSHOT_DIR.
    kv::testing::RunShell("cp " + ShellQuoted(shot) + " " +
                          ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
}

std::string DrivenAgentTest::Log() const {
    return kv::testing::ReadText(data_ + "/kvagent.log");
}

bool DrivenAgentTest::PointerTo(int x, int y) const {
    int status = -1;
    // The result is true only when the display command exits with 0.
    kv::testing::RunOnDisplay(kv::testing::PointerMoveCommand(x, y), &status);
    return status == 0;
}

bool DrivenAgentTest::ClickAt(int x, int y, int button) const {
    int status = -1;
    kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(x, y, button), &status);
    return status == 0;
}

unsigned long long DrivenAgentTest::MachineMs() {
    return GetTickCount64();
}

}  // namespace kvagent::testing
