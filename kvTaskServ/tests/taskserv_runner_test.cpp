// The schedule runner as slot 0, as the installation sets it up: started at
// boot as LocalSystem in session 0 (whose display is not the console's), it
// listens for the agent; a bounce of slot 0 gives a new runner that listens
// again, and the service's stop ends it through its message queue.
#include "task_machine_fixture.h"

#include <kvtest/gui_harness.h>
#include <kvtest/loopback_claim.h>
#include <kvtest/service_manager.h>
#include <win32/windows.h>

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" const char* __lsan_default_suppressions();

namespace kvts_test {

namespace {

using kv::testing::GuiHarness;
using kv::testing::GuiOptions;
using kv::testing::RunOnDisplay;

constexpr unsigned short kRunnerPort = 7321;

// The runner's address on this machine: one of its own, claimed for this
// process, so that no other test's listener on the runner's port shares it
// (other cases, other components' tests, other runs of the suite).
const std::string& Loopback() {
    static const std::string address =
        kv::testing::ClaimLoopbackAddress("127.0.39.", static_cast<int>(getpid()), kRunnerPort);
    return address;
}

GuiOptions NoTray() {
    GuiOptions options;
    options.tray = false;
    return options;
}

// The console's display, then session 0's (the harness made last names
// itself in DISPLAY while it lives); a base, so both exist before the machine
// is configured.
struct TwoDisplays {
    GuiHarness console_{NoTray()};
    GuiHarness session0_{NoTray()};
};

// Twice as fast only: the manager gives a control 30 s of machine time, and a
// runner built with the sanitizers takes seconds to end on a loaded machine.
class TaskServRunner : protected TwoDisplays, public TaskMachine {
protected:
    TaskServRunner()
        : TaskMachine(2, "[Display]\nConsole=" + console_.Display() + "\nSession0=" +
                             session0_.Display() + "\n[Network]\nLoopback=" + Loopback() + "\n") {}

    void SetUp() override {
        ASSERT_TRUE(console_.Ready()) << console_.Error();
        ASSERT_TRUE(session0_.Ready()) << session0_.Error();
        // The runner carries no suppressions of its own: the harness's list
        // (the toolkit's libraries) through the environment the machine's
        // host, its services and their programs inherit.
        char suppressions[] = "/tmp/kvts-lsan-XXXXXX";
        const int fd = mkstemp(suppressions);
        ASSERT_GE(fd, 0);
        close(fd);
        suppressions_ = suppressions;
        std::ofstream(suppressions_) << __lsan_default_suppressions();
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions_).c_str(), 1);
        TaskMachine::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::copy_file(KV_TASKAPP_PATH, Runner());
        chmod(Runner().c_str(), 0755);
        std::filesystem::create_directories(DataFolder());
    }

    void TearDown() override {
        unsetenv("LSAN_OPTIONS");
        if (!suppressions_.empty()) {
            std::filesystem::remove(suppressions_);
        }
    }

    std::string Runner() const { return Root() + "/app/kvTaskApp"; }
    std::string DataFolder() const { return machine_->ProgramData() + "/Korvane"; }
    int CountRunnerLogged(const std::string& message) const {
        const std::string log = ReadText(DataFolder() + "/kvTaskApp.log");
        int count = 0;
        for (size_t at = log.find(": " + message + "\r\n"); at != std::string::npos;
             at = log.find(": " + message + "\r\n", at + 1)) {
            ++count;
        }
        return count;
    }

    // The process listening on the runner's address and port; 0 when none.
    static pid_t Listener() {
        DWORD size = 0;
        GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
        std::vector<unsigned char> buffer(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
        size = static_cast<DWORD>(buffer.size());
        if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                                0) != NO_ERROR) {
            return 0;
        }
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        in_addr address{};
        inet_pton(AF_INET, Loopback().c_str(), &address);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (row.dwLocalAddr == address.s_addr &&
                ntohs(static_cast<uint16_t>(row.dwLocalPort)) == kRunnerPort) {
                return static_cast<pid_t>(row.dwOwningPid);
            }
        }
        return 0;
    }

    static std::string ProgramOf(pid_t pid) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    }
    static uid_t UidOf(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string word;
        while (status >> word) {
            if (word == "Uid:") {
                uid_t uid = static_cast<uid_t>(-1);
                status >> uid;
                return uid;
            }
        }
        return static_cast<uid_t>(-1);
    }
    // Whether a window with the runner's title exists on the display, mapped
    // or not.
    static bool RunnerWindowOn(const GuiHarness& display) {
        int status = -1;
        RunOnDisplay("DISPLAY=" + display.Display() +
                         " xdotool search --name 'Task Helper App' >/dev/null 2>&1",
                     &status);
        return status == 0;
    }

    std::string suppressions_;
};

TEST_F(TaskServRunner, RunnerAsSlotZeroListensFromBootIsBouncedAndEndsOnWmQuit) {
    // Slot 0 as installed: no account, hidden, restarted when it ends. Its
    // pause at the end is an hour: within the test's bounds only the queue's
    // WM_QUIT can end it.
    WriteIni("[Process0]\nCommandLine=\"" + Runner() + "\" -st\nRestart=Yes\nPauseEnd=3600000\n");
    ASSERT_EQ(Run({"-i"}), 0);
    ASSERT_EQ(Winsim("reboot " + Root()), 0);
    ASSERT_TRUE(WaitFor([] { return kv::testing::Reconnected(); }));
    ASSERT_TRUE(WaitFor([&] { return Listener() != 0; })) << ReadText(LogPath());
    const pid_t first = Listener();
    EXPECT_EQ(ProgramOf(first), Runner());
    EXPECT_EQ(UidOf(first), 0u);
    // The line follows the listening socket.
    EXPECT_TRUE(
        WaitFor([&] { return CountRunnerLogged("TASK_SCHED: Socket Server Create Ok") == 1; }));
    // Its window belongs to session 0's display, never the console's.
    EXPECT_TRUE(WaitFor([&] { return RunnerWindowOn(session0_); }));
    EXPECT_FALSE(RunnerWindowOn(console_));

    // A bounce of slot 0: the runner ends and a new one listens again.
    ASSERT_EQ(Run({"-b", "0"}), 0);
    ASSERT_TRUE(WaitFor([&] {
        const pid_t now = Listener();
        return now != 0 && now != first;
    })) << ReadText(LogPath());
    const pid_t second = Listener();
    EXPECT_EQ(ProgramOf(second), Runner());
    EXPECT_TRUE(
        WaitFor([&] { return CountRunnerLogged("TASK_SCHED: Socket Server Create Ok") == 2; }));
    EXPECT_EQ(CountRunnerLogged("TASK_SCHED: Socket Server Create Failed"), 0);
    EXPECT_TRUE(WaitFor([&] { return kill(first, 0) != 0; }));

    // The stop ends it on WM_QUIT (its pause is far longer than the wait).
    // (Asked again while the bounce's control may still be answered.)
    ASSERT_TRUE(WaitFor([&] { return StopService(); }));
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }));
    EXPECT_TRUE(WaitFor([&] { return kill(second, 0) != 0; }));
    EXPECT_EQ(Listener(), 0);
}

}  // namespace

}  // namespace kvts_test
