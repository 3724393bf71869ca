// The winsim tool's command lines: the machine-folder commands, the help that
// names them, a stop signal that shuts a served machine down in order, the
// commands that shut down, reboot and cut the power of a running machine, one
// host per machine, and the registry of a running machine.
#include <gtest/gtest.h>
#include <kv/winsim_socket.h>
#include <kvtest/test_machine.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/registry.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

// A program of the machine: reads HKLM\SOFTWARE\Korvane's value argv[0]
// through the machine's registry. 0 when it is the REG_DWORD argv[1], 1 when
// it is another, 2 when it cannot be read.
KV_TEST_CHILD(read_dword) {
    if (argc != 2) {
        return 2;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return 2;
    }
    std::string name = argv[0];
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS status = RegQueryValueExW(key, std::u16string(name.begin(), name.end()).c_str(),
                                      nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) {
        return 2;
    }
    return value == std::stoul(argv[1]) ? 0 : 1;
}

// A program of the machine that outlives it, as an SSH client does whose
// session ends with the machine: once the machine's folder has gone (at most
// two minutes), it writes its random seed into its settings folder in the
// machine folder (argv[0]), making the folders anew. It says it runs with the
// file "outliving" there.
KV_TEST_CHILD(outlive_machine) {
    const std::string root = argc == 1 ? argv[0] : "";
    std::ofstream(root + "/outliving") << getpid();
    for (int i = 0; i < 12000 && std::filesystem::exists(root + "/machine.ini"); ++i) {
        usleep(10000);
    }
    std::filesystem::create_directories(root + "/putty");
    std::ofstream(root + "/putty/randomseed") << "seed";
    return 0;
}

// The command line of read_dword with its arguments.
std::string ReaderCommand(const std::string& arguments) {
    return kv::testing::ChildArgv("read_dword")[0] + " --kv-child=read_dword " + arguments;
}

// A host serving a machine folder, started by the test.
class ServedMachine {
public:
    explicit ServedMachine(const std::string& folder) : folder_(folder) {}
    ~ServedMachine() { Kill(); }
    // Starts `winsim serve` and waits until it serves (its socket answers: a
    // run cut short leaves its socket file behind); false when it did not
    // come up.
    bool Start() {
        std::vector<std::string> argv{KV_WINSIM_PATH, "serve", folder_};
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        for (int i = 0; i < 6000; ++i) {
            if (Answers()) {
                return true;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(5000);
        }
        return false;
    }
    // Whether the host still runs.
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // An orderly shut-down (SIGTERM); the host's exit status.
    int Stop() { return End(SIGTERM); }
    // A power cut.
    void Kill() { End(SIGKILL); }

private:
    bool Answers() const {
        sockaddr_un address{};
        int folderFd = -1;
        if (!kv::wire::MachineSocketAddress(folder_, address, folderFd)) {
            return false;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answers =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (folderFd >= 0) {
            close(folderFd);
        }
        return answers;
    }
    int End(int signal) {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string folder_;
    pid_t pid_ = -1;
};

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
        {"reg frob " + folder_ + " HKLM\\\\X", 2, "unknown command reg frob"},
        {"no-such-command " + folder_, 2, "unknown command no-such-command"},
    };
    for (const Case& c : cases) {
        Result r = Winsim(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << c.arguments << "\n" << r.out;
    }
    // The bad word comes first, then the usage.
    Result unknown = Winsim("no-such-command " + folder_);
    EXPECT_LT(unknown.out.find("no-such-command"), unknown.out.find("usage")) << unknown.out;
}

TEST_F(WinsimTool, CommandsOnAFolderThatIsNoMachineSaySoAndLeaveItAsItIs) {
    const std::string words = "winsim: no machine in " + dir_ + " (machine.ini missing)";
    for (const std::string& arguments :
         {"status " + dir_, "eventlog " + dir_, "exec " + dir_ + " LocalSystem /bin/true"}) {
        Result r = Winsim(arguments);
        EXPECT_NE(r.status, 0) << arguments;
        EXPECT_EQ(r.out, words + "\n") << arguments;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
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

TEST(TestMachineFixture, NothingOfAMachineOutlivesItOrWritesInItsFolderOnceItIsGone) {
    auto machine = std::make_unique<kv::testing::TestMachine>();
    const std::string root = machine->Root();
    const pid_t client =
        machine->SpawnAs("LocalSystem", kv::testing::ChildArgv("outlive_machine", {root}));
    ASSERT_GT(client, 0);
    bool running = false;
    for (int i = 0; i < 6000 && !running; ++i) {
        running = std::filesystem::exists(root + "/outliving");
        usleep(10000);
    }
    ASSERT_TRUE(running);
    machine.reset();
    kv::testing::WaitChild(client);
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(WinsimTool, ServedTwiceTheSecondHostRefusesAndTheFirstServesOn) {
    ASSERT_EQ(Winsim("create " + folder_).status, 0);
    ServedMachine first(folder_);
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(Winsim("reg set " + folder_ + " HKLM\\\\SOFTWARE\\\\Korvane Port REG_DWORD 1").status,
              0);
    const std::string lifecycle = ReadText(folder_ + "/lifecycle.log");

    Result second = Winsim("serve " + folder_);
    EXPECT_EQ(second.status, 2) << second.out;
    EXPECT_NE(second.out.find("is served already"), std::string::npos) << second.out;
    // The first host keeps the machine: its socket answers, nothing was booted again.
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(ReadText(folder_ + "/lifecycle.log"), lifecycle);
    EXPECT_EQ(Winsim("exec " + folder_ + " LocalSystem " + ReaderCommand("Port 1")).status, 0);

    // The lock goes with the host, however it ends: after a power cut the
    // machine can be served again, and after an orderly shut-down too.
    first.Kill();
    ServedMachine next(folder_);
    ASSERT_TRUE(next.Start());
    EXPECT_EQ(next.Stop(), 0);
    ServedMachine last(folder_);
    ASSERT_TRUE(last.Start());
    EXPECT_EQ(last.Stop(), 0);
}

TEST_F(WinsimTool, RunningRegistryValuesSetWhileTheMachineRunsAreReadByItsProgramsAndKept) {
    ASSERT_EQ(Winsim("create " + folder_).status, 0);
    const std::string key = " HKLM\\\\SOFTWARE\\\\Korvane ";
    ASSERT_EQ(Winsim("reg set " + folder_ + key + "Port REG_DWORD 5000").status, 0);
    auto programReads = [&](const std::string& value) {
        return Winsim("exec " + folder_ + " LocalSystem " + ReaderCommand("Port " + value)).status;
    };
    {
        ServedMachine machine(folder_);
        ASSERT_TRUE(machine.Start());
        ASSERT_EQ(programReads("5000"), 0);
        Result set = Winsim("reg set " + folder_ + key + "Port REG_DWORD 6000");
        ASSERT_EQ(set.status, 0) << set.out;
        EXPECT_EQ(programReads("6000"), 0);
        Result get = Winsim("reg get " + folder_ + key + "Port");
        EXPECT_NE(get.out.find("REG_DWORD    0x1770"), std::string::npos) << get.out;
        Result all = Winsim("reg get " + folder_ + key);
        EXPECT_NE(all.out.find("Port    REG_DWORD    0x1770"), std::string::npos) << all.out;
        EXPECT_EQ(machine.Stop(), 0);
    }
    // Kept through the shut-down: in the stored hive and for the next run's programs.
    Result stored = Winsim("reg get " + folder_ + key + "Port");
    EXPECT_NE(stored.out.find("REG_DWORD    0x1770"), std::string::npos) << stored.out;
    ServedMachine again(folder_);
    ASSERT_TRUE(again.Start());
    EXPECT_EQ(programReads("6000"), 0);
    EXPECT_EQ(again.Stop(), 0);
}

}  // namespace
