// One agent per user and session, as the account's log-on starts it on the
// installation: what an earlier agent left in the profile never keeps the next
// one out (a lock file naming a live process of the account, a power cut with
// the log-on right after it), and a second agent in the session is still
// refused (silently with -a, with its box without).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/sync.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "run_entry_session.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

// The line each agent that starts writes first.
constexpr char kBanner[] = "---------- Korvane 3.6.0.0 (build 20130222) ----------";

class SingleInstanceAgent : public RunEntrySession {
protected:
    std::string Profile() const { return machine_.Root() + "/users/User"; }

    // The lock file the toolkit's checker on this system keeps in the home
    // folder: the name the agent gives its checker, holding a process number.
    std::string ToolkitLockFile() const {
        return Profile() + "/Pellark-Korvane" + kv::testing::TestUserName();
    }

    // The account logs on; the Run entry's agent, its driver on `socket`,
    // comes up: its icon, its start-up check and its first notice.
    void LogOnAndWaitForTheAgent(const std::string& socket) {
        ASSERT_NO_FATAL_FAILURE(RegisterAgentAsRunEntry(socket));
        const size_t banners = CountOf(AgentLog(), kBanner);
        ASSERT_EQ(SessionCommand("logon"), 0);
        // An agent that gives way to another ends before its log's banner.
        ASSERT_TRUE(
            WaitFor([&] { return CountOf(AgentLog(), kBanner) > banners; }, kInstalledAgentPolls))
            << "the log-on's agent did not start\n"
            << AgentLog();
        AgentDriverClient agent(socket);
        ASSERT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kInstalledAgentPolls))
            << "the agent did not come up\n"
            << AgentLog();
        ASSERT_TRUE(WaitFor([&] { return LoggedLine("AGENT: INIT_STATE_CHECK_COMPLETED"); },
                            kInstalledAgentPolls))
            << AgentLog();
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const NoticeReport& notice : agent.Notices()) {
                    if (notice.shown && notice.title == "Korvane Agent: System not Protected") {
                        return true;
                    }
                }
                return false;
            },
            kInstalledAgentPolls))
            << AgentLog();
    }

    // The process whose environment names the driver's socket; 0 when none.
    static pid_t ProcessWithDriver(const std::string& socket) {
        const std::string wanted = std::string(driver::kSocketVariable) + "=" + socket;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
            if (pid > 0) {
                for (const std::string& variable : EnvironmentOf(pid)) {
                    if (variable == wanted) {
                        return pid;
                    }
                }
            }
        }
        return 0;
    }

    static std::vector<std::string> EnvironmentOf(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        const std::string block((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::vector<std::string> variables;
        for (size_t at = 0; at < block.size();) {
            size_t end = block.find('\0', at);
            end = end == std::string::npos ? block.size() : end;
            variables.push_back(block.substr(at, end - at));
            at = end + 1;
        }
        return variables;
    }

    // Another agent in the session of the one with the driver on `running`:
    // the account's, started with that agent's environment (its session,
    // desktop and profile), its own driver on `socket`.
    pid_t StartAgentInTheSession(const std::string& running, const std::string& socket,
                                 const std::vector<std::string>& args) {
        const pid_t first = ProcessWithDriver(running);
        EXPECT_GT(first, 0);
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        for (const std::string& variable : EnvironmentOf(first)) {
            if (variable.rfind(std::string(driver::kSocketVariable) + "=", 0) != 0) {
                argv.push_back(variable);
            }
        }
        argv.push_back(std::string(driver::kSocketVariable) + "=" + socket);
        argv.push_back(KV_AGENT_DRIVEN_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = machine_.SpawnAs("User", argv);
        agents_.push_back(pid);
        return pid;
    }

    // Whether the ended process is still in the process table (a zombie).
    static bool StillListed(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
    }

    // Whether the process ended by itself.
    bool Ended(pid_t pid) {
        if (!WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, kInstalledAgentPolls)) {
            return false;
        }
        std::erase(agents_, pid);
        return true;
    }

    // A second agent in the session is refused: with -a it ends without a box
    // and without a line; without, it says so in its box and ends on OK. The
    // running agent stays.
    void ExpectASecondAgentRefused(const std::string& runningSocket) {
        const AgentDriverClient running(runningSocket);
        const size_t banners = CountOf(AgentLog(), kBanner);
        const pid_t silent =
            StartAgentInTheSession(runningSocket, Home() + "/second-silent.sock", {"-a"});
        EXPECT_TRUE(Ended(silent)) << "a second agent with -a is refused";
        EXPECT_EQ(CountOf(AgentLog(), kBanner), banners) << AgentLog();

        const std::string toldSocket = Home() + "/second-told.sock";
        const pid_t told = StartAgentInTheSession(runningSocket, toldSocket, {});
        AgentDriverClient second(toldSocket);
        std::optional<BoxReport> box;
        EXPECT_TRUE(
            WaitFor([&] { return (box = OpenBox(second)).has_value(); }, kInstalledAgentPolls))
            << AgentLog();
        if (box.has_value()) {
            EXPECT_EQ(box->title, "Korvane Agent: Information");
            EXPECT_EQ(box->message, "Korvane Agent is already running.");
            EXPECT_TRUE(second.Dismiss("ok"));
        }
        EXPECT_TRUE(Ended(told)) << "the second agent ends after its box";
        EXPECT_EQ(CountOf(AgentLog(), kBanner), banners) << AgentLog();
        EXPECT_TRUE(running.Ping()) << "the session's agent still runs";
    }
};

// The profile holds the toolkit's lock file naming a live process of the
// account (a number an earlier agent left, now another program's): the
// log-on's agent starts all the same.
TEST_P(SingleInstanceAgent, StartsBesideALockFileNamingALiveProcessOfTheAccount) {
    const pid_t other = machine_.SpawnAs("User", {"/bin/sleep", "3600"});
    agents_.push_back(other);
    ASSERT_TRUE(WaitFor(
        [&] {
            // Once it runs as the account, the program it was started for.
            struct stat process {};
            std::error_code ignored;
            return stat(("/proc/" + std::to_string(other)).c_str(), &process) == 0 &&
                   process.st_uid != 0 &&
                   std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe",
                                                 ignored) ==
                       std::filesystem::canonical("/bin/sleep", ignored);
        },
        kInstalledAgentPolls));
    struct stat running {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(other)).c_str(), &running), 0);

    // The profile as an earlier log-on left it, the lock file the account's
    // own with only its owner's rights, as the toolkit makes it.
    std::filesystem::create_directories(Profile());
    ASSERT_EQ(chown(Profile().c_str(), running.st_uid, running.st_gid), 0);
    ASSERT_EQ(chmod(Profile().c_str(), 0700), 0);
    {
        std::ofstream lock(ToolkitLockFile(), std::ios::binary);
        lock << std::to_string(other) << '\0';
    }
    ASSERT_EQ(chown(ToolkitLockFile().c_str(), running.st_uid, running.st_gid), 0);
    ASSERT_EQ(chmod(ToolkitLockFile().c_str(), 0600), 0);

    const std::string socket = Home() + "/logon-driver.sock";
    ASSERT_NO_FATAL_FAILURE(LogOnAndWaitForTheAgent(socket));
    // The agent's lock is its session's: outside the session (this process
    // counts with the services) the name finds nothing.
    const std::u16string lockName =
        kv::ToUtf16(std::string("Pellark-Korvane") + kv::testing::TestUserName());
    const HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, lockName.c_str());
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (seen != nullptr) {
        CloseHandle(seen);
    }
    ExpectASecondAgentRefused(socket);
    EXPECT_EQ(SessionCommand("logoff", "--force"), 0);
}

// A power cut while the account's agent runs, and the account logging on as
// soon as the machine is up again: the new agent starts.
TEST_P(SingleInstanceAgent, StartsAtTheLogOnRightAfterAPowerCut) {
    // The dead agent's entry stays in the process table until its parent
    // collects it. This process becomes the parent of the session's programs
    // once their starter has ended, and collects the dead agent only after
    // the next log-on, as a system that is slow to reap it leaves it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string before = Home() + "/before-cut.sock";
    ASSERT_NO_FATAL_FAILURE(LogOnAndWaitForTheAgent(before));
    const pid_t dead = ProcessWithDriver(before);
    ASSERT_GT(dead, 0);

    machine_.KillHost();
    ASSERT_TRUE(ProcessEnded(dead));
    ASSERT_TRUE(StillListed(dead)) << "the dead agent's entry is still there";
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitFor([] { return kv::testing::Reconnected(); }, kInstalledAgentPolls));
    // The ended machine's guard has ended its sessions: the account may log
    // on again.
    ASSERT_TRUE(
        WaitFor([&] { return !std::filesystem::exists(machine_.Root() + "/sessions/user"); },
                kInstalledAgentPolls));

    const std::string after = Home() + "/after-cut.sock";
    const bool started = [&] {
        LogOnAndWaitForTheAgent(after);
        return !HasFatalFailure();
    }();
    EXPECT_EQ(waitpid(dead, nullptr, 0), dead);
    ASSERT_TRUE(started);
    ExpectASecondAgentRefused(after);
    EXPECT_EQ(SessionCommand("logoff", "--force"), 0);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, SingleInstanceAgent, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
