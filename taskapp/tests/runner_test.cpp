// The runner program on a test machine (Europe/Berlin, a fast clock) under the
// GUI harness: the start switch, its window and the pre/post request set at
// its minute.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/test_machine.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;
extern "C" const char* __lsan_default_suppressions();

namespace {

namespace fs = std::filesystem;
using kv::testing::GuiHarness;
using kv::testing::MachineOptions;
using kv::testing::ReadText;
using kv::testing::RunOnDisplay;
using kv::testing::TestMachine;
using kv::testing::WaitFor;
using Lines = std::vector<std::string>;

// Polls of 5 ms: a few minutes for a program on a loaded machine.
constexpr int kLongPolls = 60000;
// Polls that run an X tool each.
constexpr int kToolPolls = 2400;

const std::string kBanner = "------------------ 1.0.5.0 (build 20110805) ----------------------";

MachineOptions Machine(const std::string& startUtc, double rate) {
    MachineOptions options;
    options.clockRate = rate;
    options.clockStart = startUtc;
    options.extraIni = "[Machine]\nTimeZone=Europe/Berlin\n[Network]\nLoopback=127.0.35.1\n";
    return options;
}

class TaskAppRunnerBase : public ::testing::Test {
protected:
    explicit TaskAppRunnerBase(const MachineOptions& options) : machine_(options) {}

    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        install_ = machine_.Root() + "/install";
        data_ = machine_.ProgramData() + "/Korvane";
        fs::create_directories(install_);
        fs::create_directories(data_);
        fs::copy_file(KV_TASKAPP_PATH, install_ + "/kvTaskApp");
        // The product program carries no suppressions of its own: the
        // harness's list (the toolkit's libraries) through the environment.
        const std::string suppressions = machine_.Root() + "/lsan.supp";
        std::ofstream(suppressions) << __lsan_default_suppressions();
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    }
    void TearDown() override { unsetenv("LSAN_OPTIONS"); }

    pid_t Start(const std::vector<std::string>& args) {
        const std::string program = install_ + "/kvTaskApp";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    // The exit status once the program ends; killed (-1) when it does not.
    static int EndOf(pid_t program) {
        int status = 0;
        if (!WaitFor([&] { return waitpid(program, &status, WNOHANG) == program; }, kLongPolls)) {
            kill(program, SIGKILL);
            waitpid(program, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The messages of the log, without their stamps; each line must be a
    // stamp, ": " and the message, ended by CR LF.
    Lines LogMessages() const {
        const std::string text = ReadText(data_ + "/kvTaskApp.log");
        Lines messages;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line without CR LF: " << text.substr(start);
                break;
            }
            const std::string line = text.substr(start, end - start);
            // "05 Aug 2011 02:30 PM: "
            if (line.size() < 22 || line.compare(20, 2, ": ") != 0)
                ADD_FAILURE() << "not a log line: " << line;
            else
                messages.push_back(line.substr(22));
            start = end + 2;
        }
        return messages;
    }

    bool HasMessage(const std::string& message) const {
        for (const std::string& m : LogMessages())
            if (m == message)
                return true;
        return false;
    }

    void WriteData(const std::string& name, const std::string& bytes) {
        std::ofstream(data_ + "/" + name, std::ios::binary) << bytes;
    }

    // Presses the window's Ok button (bottom centre of the fitted window).
    bool PressOk() {
        int status = 0;
        const std::string geometry = RunOnDisplay(
            "xdotool search --onlyvisible --name 'Task Helper App' getwindowgeometry --shell",
            &status);
        int x = -1, y = -1, w = 0, h = 0;
        std::istringstream in(geometry);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("X=", 0) == 0)
                x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0)
                y = std::stoi(line.substr(2));
            if (line.rfind("WIDTH=", 0) == 0)
                w = std::stoi(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0)
                h = std::stoi(line.substr(7));
        }
        if (status != 0 || x < 0 || h < 30)
            return false;
        return gui_.Click(x + w / 2, y + h - 22);
    }

    GuiHarness gui_;
    TestMachine machine_;
    std::string install_;
    std::string data_;
};

class TaskAppRunner : public TaskAppRunnerBase {
protected:
    // 2011-08-05 14:20:37 in Berlin, twenty times real time.
    TaskAppRunner() : TaskAppRunnerBase(Machine("2011-08-05 12:20:37", 20)) {}
};

TEST_F(TaskAppRunner, WithoutTheSwitchItLogsAndEnds) {
    const std::string schedule = "05:08:2011:14:30:CPB\r\n";
    const std::string prePost = "14:30:D:0\r\n";
    WriteData("ScheduleCfg", schedule);
    WriteData("PPScheduleCfg", prePost);
    const std::vector<std::vector<std::string>> commandLines = {{}, {"/st"}, {"-st", "x"}, {"-ST"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.empty() ? std::string("(none)")
                                  : args[0] + (args.size() > 1 ? " " + args[1] : ""));
        fs::remove(data_ + "/kvTaskApp.log");
        EXPECT_EQ(EndOf(Start(args)), 255);
        EXPECT_EQ(LogMessages(),
                  (Lines{kBanner, "TASK_SCHED: Startup", "TASK_SCHED: Invalid Option",
                         "TASK_SCHED: EvtTimer Not Started", "TASK_SCHED: Exited"}));
        EXPECT_FALSE(gui_.WindowShown("Task Helper App"));
        EXPECT_EQ(ReadText(data_ + "/ScheduleCfg"), schedule);
        EXPECT_EQ(ReadText(data_ + "/PPScheduleCfg"), prePost);
        EXPECT_FALSE(fs::exists(data_ + "/NextRunPPSched"));
    }
}

TEST_F(TaskAppRunner, LongSwitchShowsTheWindowAndOkStopsTheTimers) {
    WriteData("ScheduleCfg", "05:08:2011:14:30:CPB\r\n");
    WriteData("PPScheduleCfg", "14:30:D:0\r\n");
    const pid_t runner = Start({"--StartTimer"});
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("Task Helper App"); }, kToolPolls));
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: PrePost EvtTimer Started"); }, kLongPolls));
    EXPECT_TRUE(gui_.Screenshot(KV_SCREENSHOT_PATH));
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(EndOf(runner), 255);
    EXPECT_EQ(LogMessages(),
              (Lines{kBanner, "TASK_SCHED: Startup", "TASK_SCHED: Socket Server Create Ok",
                     "TASK_SCHED: BSI Schedule Config File Found",
                     "TASK_SCHED: Set BSI Schedule Date Time - 05 Aug 2011 02:30 PM",
                     "TASK_SCHED: StartBSISchedTimer OK", "TASK_SCHED: BSI EvtTimer Started",
                     "TASK_SCHED: PrePost Config File Found",
                     "TASK_SCHED: PrePost Schedule Config - 14:30:D:0",
                     "TASK_SCHED: StartPPSchedTimer OK", "TASK_SCHED: PrePost EvtTimer Started",
                     "TASK_SCHED: Exiting", "TASK_SCHED: BSI EvtTimer Stopped",
                     "TASK_SCHED: PrePost EvtTimer Stopped", "TASK_SCHED: Exited"}));
}

class TaskAppRunnerPrePost : public TaskAppRunnerBase {
protected:
    // 2011-08-05 14:27:37 in Berlin, five times real time: the tick of the
    // minute 14:30 has a real quarter of a minute of slack on a loaded machine.
    TaskAppRunnerPrePost() : TaskAppRunnerBase(Machine("2011-08-05 12:27:37", 5)) {}
};

TEST_F(TaskAppRunnerPrePost, DailyScheduleSetsTheRequestAtItsMinute) {
    WriteData("PPScheduleCfg", "14:30:D:0\r\n");
    const pid_t runner = Start({"-st"});
    // The last line of the tick comes after the file was replaced whole.
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: NextRunPPSched - 06 Aug 2011 02:30 PM"); },
                kLongPolls));
    // 2011-08-06 14:30 CEST.
    EXPECT_EQ(ReadText(data_ + "/NextRunPPSched"), "1312633800\r\n");
    ZQSDB_DBHANDLE db = nullptr;
    std::u16string path;
    for (char c : data_ + "/KVAgent.db")
        path += static_cast<char16_t>(static_cast<unsigned char>(c));
    ASSERT_EQ(ZQSDB_openDB(path.c_str(), &db), 0u);
    char16_t value[512] = {};
    EXPECT_EQ(ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, u"KVW_VSS_PREPOST", value), 0u);
    ZQSDB_closeDB(&db);
    EXPECT_EQ(std::u16string(value), u"Y");
    const Lines messages = LogMessages();
    const Lines expected{"TASK_SCHED: PrePost EvtTimer - PrePost Scheduled Task Started",
                         "TASK_SCHED: PrePost EvtTimer - Set PrePost Flag OK",
                         "TASK_SCHED: NextRunPPSched - 06 Aug 2011 02:30 PM"};
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(Lines(messages.end() - 3, messages.end()), expected);
    kill(runner, SIGKILL);
    EndOf(runner);
}

}  // namespace
