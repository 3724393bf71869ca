// The winsim tool's command lines: the machine-folder commands, the help that
// names them, a stop signal that shuts a served machine down in order, and the
// commands that shut down, reboot and cut the power of a running machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out;
};

// Runs winsim with the arguments; its standard output and its exit status.
Result Winsim(const std::string& arguments) {
    Result r;
    FILE* p = popen((std::string(KV_WINSIM_PATH) + " " + arguments + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    int status = p != nullptr ? pclose(p) : -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many lines of the machine's lifecycle log are of a kind ("boot", ...).
int LifecycleCount(const std::string& folder, const std::string& kind) {
    std::istringstream log(ReadText(folder + "/lifecycle.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        count += line.rfind(kind + " ", 0) == 0 ? 1 : 0;
    }
    return count;
}

class WinsimTool : public ::testing::Test {
protected:
    // Starts `winsim serve` for the machine and waits until its boot is the
    // `boots`-th in the lifecycle log; its pid.
    pid_t Serve(int boots) {
        std::vector<std::string> argv{KV_WINSIM_PATH, "serve", folder_};
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        pid_t host = -1;
        if (posix_spawn(&host, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            return -1;
        }
        // A bound for a hung boot only (a minute of 5 ms waits).
        bool up = false;
        for (int i = 0; i < 12000 && !up; ++i) {
            up = std::filesystem::exists(folder_ + "/running") &&
                 std::filesystem::exists(folder_ + "/winsim.sock") &&
                 LifecycleCount(folder_, "boot") == boots;
            usleep(5000);
        }
        return up ? host : -1;
    }
    void SetUp() override {
        char pattern[] = "/tmp/kvwinsim-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        folder_ = dir_ + "/machine";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    std::string folder_;
};

TEST_F(WinsimTool, TheMachineFolderCommandsRunFromTheToolAndItsHelpNamesThem) {
    Result help = Winsim("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"winsim serve", "winsim exec", "create FOLDER", "add-disk FOLDER", "reg get FOLDER",
          "reg set FOLDER", "eventlog FOLDER", "status FOLDER", "shut-down control"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    struct Case {
        std::string arguments;
        int status;
        std::string output;  // a part of the output
    };
    const Case cases[] = {
        {"create " + folder_, 0, "created"},
        {"reg set " + folder_ + " HKLM\\\\SOFTWARE\\\\Korvane Port REG_DWORD 5000", 0, ""},
        {"reg get " + folder_ + " HKLM\\\\SOFTWARE\\\\Korvane Port", 0, "REG_DWORD    0x1388"},
        {"reg get " + folder_ + " HKLM\\\\SOFTWARE\\\\Missing Port", 1, "winsim:"},
        {"status " + folder_, 0, ""},
        {"eventlog " + folder_, 0, ""},
        {"reg frob " + folder_ + " HKLM\\\\X", 2, "usage"},
        {"no-such-command " + folder_, 2, "usage"},
    };
    for (const Case& c : cases) {
        Result r = Winsim(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << c.arguments << "\n" << r.out;
    }
}

TEST_F(WinsimTool, AStopSignalShutsTheServedMachineDownInOrder) {
    ASSERT_EQ(Winsim("create " + folder_).status, 0);
    std::vector<std::string> argv{KV_WINSIM_PATH, "serve", folder_};
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t host = -1;
    ASSERT_EQ(posix_spawn(&host, args[0], nullptr, nullptr, args.data(), environ), 0);
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
        up = std::filesystem::exists(folder_ + "/running") &&
             std::filesystem::exists(folder_ + "/winsim.sock");
        usleep(5000);
    }
    ASSERT_TRUE(up);
    kill(host, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/running"));
    EXPECT_NE(ReadText(folder_ + "/lifecycle.log").find("orderly-shutdown"), std::string::npos);
}

TEST_F(WinsimTool, PowerCommandsRebootAndCutThePowerOfARunningMachine) {
    Result help = Winsim("--help");
    for (const char* text : {"winsim shutdown|reboot|power-cut", "power-cut cuts"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    ASSERT_EQ(Winsim("create " + folder_).status, 0);
    pid_t host = Serve(1);
    ASSERT_GT(host, 0);

    // The reboot: an orderly end, then the same host process boots again.
    Result reboot = Winsim("reboot " + folder_);
    ASSERT_EQ(reboot.status, 0) << reboot.out;
    EXPECT_EQ(waitpid(host, nullptr, WNOHANG), 0);
    EXPECT_EQ(LifecycleCount(folder_, "shutdown-request"), 1);
    EXPECT_EQ(LifecycleCount(folder_, "orderly-shutdown"), 1);
    EXPECT_EQ(LifecycleCount(folder_, "boot"), 2);
    EXPECT_TRUE(std::filesystem::exists(folder_ + "/running"));

    // The power cut: the host is killed, nothing is recorded; the next boot
    // finds the run ended unexpectedly.
    Result cut = Winsim("power-cut " + folder_);
    ASSERT_EQ(cut.status, 0) << cut.out;
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(std::filesystem::exists(folder_ + "/running"));
    EXPECT_EQ(LifecycleCount(folder_, "orderly-shutdown"), 1);
    EXPECT_EQ(Winsim("power-cut " + folder_).status, 1);

    host = Serve(3);
    ASSERT_GT(host, 0);
    EXPECT_EQ(LifecycleCount(folder_, "unexpected-end"), 1);
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
}

TEST_F(WinsimTool, PowerCommandShutdownShutsTheMachineDownInOrder) {
    ASSERT_EQ(Winsim("create " + folder_).status, 0);
    Result none = Winsim("shutdown " + folder_);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("not running"), std::string::npos) << none.out;
    pid_t host = Serve(1);
    ASSERT_GT(host, 0);
    Result shutdown = Winsim("shutdown " + folder_);
    ASSERT_EQ(shutdown.status, 0) << shutdown.out;
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/running"));
    EXPECT_EQ(LifecycleCount(folder_, "orderly-shutdown"), 1);
    EXPECT_EQ(Winsim("reboot " + folder_).status, 1);
}

}  // namespace
