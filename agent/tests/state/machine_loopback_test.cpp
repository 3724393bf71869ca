// The loopback addresses that installations on test machines claim, each by a
// real process: held while the process runs, their lock files gone once it
// ended, and a file a killed process left taken and removed by the next run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine_loopback.h"

namespace kvagent::testing {
namespace {

// The loopback network's 127.0.38.0/24 is these tests' own.
constexpr char kNetwork[] = "127.0.38.";

// Where a case starts to look: the cases run side by side as processes with
// neighbouring numbers, and each claims two addresses at most.
int FirstCandidate() {
    return (getpid() % 83) * 3;
}

// A process holding its claim until its standard input ends.
class Claimer {
public:
    explicit Claimer(int first) {
        int toChild[2] = {-1, -1};
        int fromChild[2] = {-1, -1};
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const std::string firstText = std::to_string(first);
        char* argv[] = {const_cast<char*>(KV_LOOPBACK_CLAIM_PATH), const_cast<char*>(kNetwork),
                        const_cast<char*>(firstText.c_str()), nullptr};
        if (posix_spawn(&pid_, KV_LOOPBACK_CLAIM_PATH, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        // The address, once claimed: the process prints it then.
        char c = 0;
        while (pid_ > 0 && read(fromChild[0], &c, 1) == 1 && c != '\n') {
            address_ += c;
        }
        close(fromChild[0]);
    }
    ~Claimer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            End();
        }
    }
    Claimer(const Claimer&) = delete;
    Claimer& operator=(const Claimer&) = delete;

    const std::string& Address() const { return address_; }
    bool FileExists() const { return std::filesystem::exists(LoopbackLockPath(address_)); }

    // Ends the process as a run ends (its input closed); its exit status.
    int End() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
        }
        return status;
    }
    // Kills the process, as a test killed at its time-out ends.
    void Kill() {
        kill(pid_, SIGKILL);
        End();
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string address_;
};

TEST(MachineLoopback, ClaimHeldWhileItsProcessRunsAndItsLockFileGoneOnceItEnded) {
    const int first = FirstCandidate();
    Claimer holder(first);
    ASSERT_FALSE(holder.Address().empty());
    EXPECT_TRUE(holder.FileExists());
    // Another process looking from the same place takes another address.
    Claimer other(first);
    ASSERT_FALSE(other.Address().empty());
    EXPECT_NE(other.Address(), holder.Address());

    EXPECT_EQ(other.End(), 0);
    EXPECT_EQ(holder.End(), 0);
    EXPECT_FALSE(holder.FileExists()) << LoopbackLockPath(holder.Address());
    EXPECT_FALSE(other.FileExists()) << LoopbackLockPath(other.Address());

    // The address is free again, and its lock file made anew while held.
    Claimer again(first);
    EXPECT_EQ(again.Address(), holder.Address());
    EXPECT_TRUE(again.FileExists());
    EXPECT_EQ(again.End(), 0);
    EXPECT_FALSE(again.FileExists());
}

TEST(MachineLoopback, LockFileLeftByAKilledRunIsTakenAndRemovedByTheNextRun) {
    const int first = FirstCandidate();
    Claimer killed(first);
    ASSERT_FALSE(killed.Address().empty());
    killed.Kill();
    EXPECT_TRUE(killed.FileExists()) << "a killed process removes nothing";

    Claimer next(first);
    EXPECT_EQ(next.Address(), killed.Address()) << "its lock went with the process";
    EXPECT_EQ(next.End(), 0);
    EXPECT_FALSE(next.FileExists()) << LoopbackLockPath(next.Address());
}

}  // namespace
}  // namespace kvagent::testing
