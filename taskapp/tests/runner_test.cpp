// The runner program on a test machine (Europe/Berlin, a fast clock) under the
// GUI harness: the start switch, its window and the pre/post request set at
// its minute.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <ctime>

#include <cstdio>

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;

// Connects to the runner (retrying while it starts), sends the hex bytes of
// argv[1] in one write, then appends every byte it receives, as hex, to the
// file argv[2] until the runner closes the link. argv[0] is the address.
int ConnectAndRecord(char** argv) {
    int fd = -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7321);
    inet_pton(AF_INET, argv[0], &address.sin_addr);
    for (int attempt = 0; attempt < 6000; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        close(fd);
        fd = -1;
        usleep(20000);
    }
    if (fd < 0)
        return 2;
    std::string bytes;
    const std::string hex = argv[1];
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (!bytes.empty() &&
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return 3;
    char buffer[64];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::ofstream out(argv[2], std::ios::app);
        for (ssize_t i = 0; i < n; ++i) {
            char two[3];
            snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(buffer[i]));
            out << two;
        }
    }
    close(fd);
    return 0;
}

KV_TEST_CHILD(agent_client) {
    return ConnectAndRecord(argv);
}

using kv::testing::ChildArgv;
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

// Each case's machine has a loopback address of its own, so that cases run side
// by side (and other components' tests on 127.0.0.1) can all listen on 7321.
std::string CaseLoopback() {
    static const char* const kCases[] = {
        "WithoutTheSwitchItLogsAndEnds",
        "LongSwitchShowsTheWindowAndOkStopsTheTimers",
        "ScheduledBackupStartsAtItsMinuteAndTellsTheAgent",
        "MissingBackupProgramKeepsTheScheduleAndSendsNothing",
        "DailyScheduleSetsTheRequestAtItsMinute",
        "LinkMessagesOneClientAtATimeAndRestart",
    };
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int index = 100 + static_cast<int>(getpid() % 100);
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i)
        if (name == kCases[i])
            index = i + 1;
    return "127.0.35." + std::to_string(index);
}

MachineOptions Machine(const std::string& startUtc, double rate) {
    MachineOptions options;
    options.clockRate = rate;
    options.clockStart = startUtc;
    options.extraIni =
        "[Machine]\nTimeZone=Europe/Berlin\n[Network]\nLoopback=" + CaseLoopback() + "\n";
    return options;
}

// The machine's time (its fast clock) as seconds since 1970.
int64_t MachineNowUtc() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Local seconds (already shifted by the zone's offset) formatted in the C locale.
std::string LocalText(int64_t localSeconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(localSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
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
        return Spawn(install_ + "/kvTaskApp", args);
    }

    // The test client as the install folder's agent (a copy of this test
    // program), or as a foreign program from elsewhere.
    pid_t StartClient(const std::string& image, const std::string& sendHex,
                      const std::string& received) {
        fs::create_directories(fs::path(image).parent_path());
        if (!fs::exists(image))
            fs::copy_file("/proc/self/exe", image);
        std::vector<std::string> argv =
            ChildArgv("agent_client", {CaseLoopback(), sendHex, received});
        argv.erase(argv.begin());
        return Spawn(image, argv);
    }

    static pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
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

    // A recorder that writes its arguments, as a program of that folder.
    void PlantRecorder(const std::string& folder, const std::string& record) {
        const std::string path = folder + "/kvWinServ";
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n";
        chmod(path.c_str(), 0755);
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

TEST_F(TaskAppRunner, ScheduledBackupStartsAtItsMinuteAndTellsTheAgent) {
    const std::string record = machine_.Root() + "/kvWinServ-runs";
    const std::string planted = machine_.Root() + "/planted-runs";
    PlantRecorder(install_, record);
    PlantRecorder(data_, planted);
    fs::copy_file(data_ + "/kvWinServ", data_ + "/kvWinServ.exe");
    const std::string received = machine_.Root() + "/agent-received";
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Server Create Ok"); }, kLongPolls));
    // A program that is not the agent of the runner's folder is refused; the
    // runner listens on and then serves the agent.
    const pid_t foreign =
        StartClient(machine_.Root() + "/other/KorvaneAgent", "", machine_.Root() + "/x");
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Connection Refused"); }, kLongPolls));
    EXPECT_EQ(EndOf(foreign), 0);
    const pid_t agent = StartClient(install_ + "/KorvaneAgent", "", received);
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Client Connection Accepted"); }, kLongPolls));

    // Four machine minutes ahead (the clock started at 14:20:37; a loaded
    // machine may take a while to get here), then the reload with non-zero
    // reserved bytes.
    const int64_t at = (MachineNowUtc() + 7200) / 60 * 60 + 4 * 60;  // CEST, a whole minute
    WriteData("ScheduleCfg", LocalText(at, "%d:%m:%Y:%H:%M:CPB\r\n"));
    const std::string minute = LocalText(at, "%d %b %Y %I:%M %p");
    const std::string minuteAfter = LocalText(at + 60, "%d %b %Y %I:%M %p");
    kill(agent, SIGKILL);
    EndOf(agent);
    ASSERT_TRUE(WaitFor(
        [&] { return HasMessage("TASK_SCHED: Socket Removed From Connection List"); }, kLongPolls));
    const pid_t reloading = StartClient(install_ + "/KorvaneAgent", "500102030405", received);
    ASSERT_TRUE(WaitFor([&] { return ReadText(record) != ""; }, kLongPolls));
    EXPECT_EQ(ReadText(record), "-s bprot\n");
    EXPECT_FALSE(fs::exists(data_ + "/ScheduleCfg"));
    ASSERT_TRUE(WaitFor([&] { return ReadText(received) == "400000000000"; }, kLongPolls));
    EXPECT_FALSE(fs::exists(planted));

    Lines wanted{"TASK_SCHED: Socket Msg - Load BSI Schedule Config File",
                 "TASK_SCHED: BSI Schedule Config File Found",
                 "TASK_SCHED: Set BSI Schedule Date Time - " + minute,
                 "TASK_SCHED: StartBSISchedTimer OK",
                 "TASK_SCHED: BSI EvtTimer Started",
                 "TASK_SCHED: Socket Msg - Load PrePost Config File",
                 "TASK_SCHED: No PrePost Config File Found",
                 "TASK_SCHED: PrePost EvtTimer Not Started",
                 "TASK_SCHED: BSI EvtTimer - BSI Scheduled Task Started",
                 "TASK_SCHED: BSI EvtTimer Stopped",
                 "TASK_SCHED: BSI Scheduled Backup Type - CPB",
                 "TASK_SCHED: Socket Write - Schedule_Bsi_Start"};
    const Lines messages = LogMessages();
    size_t next = 0;
    for (const std::string& m : messages)
        if (next < wanted.size() && m == wanted[next])
            ++next;
    EXPECT_EQ(next, wanted.size())
        << "missing from the log in order: " << (next < wanted.size() ? wanted[next] : "");
    // The start line carries the scheduled minute or the one after.
    const std::string log = ReadText(data_ + "/kvTaskApp.log");
    const bool onTime =
        log.find(minute + ": TASK_SCHED: BSI EvtTimer - BSI Scheduled Task Started") !=
            std::string::npos ||
        log.find(minuteAfter + ": TASK_SCHED: BSI EvtTimer - BSI Scheduled Task Started") !=
            std::string::npos;
    EXPECT_TRUE(onTime);
    kill(runner, SIGKILL);
    EndOf(runner);
    kill(reloading, SIGKILL);
    EndOf(reloading);
}

TEST_F(TaskAppRunner, MissingBackupProgramKeepsTheScheduleAndSendsNothing) {
    const std::string received = machine_.Root() + "/agent-received";
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Server Create Ok"); }, kLongPolls));
    // A second runner cannot listen beside the first and says so in the same log.
    const pid_t second = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Server Create Failed"); }, kLongPolls));
    kill(second, SIGKILL);
    EndOf(second);

    const int64_t at = (MachineNowUtc() + 7200) / 60 * 60 + 3 * 60;
    const std::string schedule = LocalText(at, "%d:%m:%Y:%H:%M:CPB\r\n");
    WriteData("ScheduleCfg", schedule);
    const pid_t agent = StartClient(install_ + "/KorvaneAgent", "500000000000", received);
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: kvWinServ bprot Failed"); }, kLongPolls));
    EXPECT_EQ(ReadText(data_ + "/ScheduleCfg"), schedule);
    EXPECT_FALSE(HasMessage("TASK_SCHED: Socket Write - Schedule_Bsi_Start"));
    EXPECT_EQ(ReadText(received), "");
    const Lines messages = LogMessages();
    size_t failed = 0;
    for (const std::string& m : messages)
        failed += m == "TASK_SCHED: EvtTimer Not Started";
    EXPECT_EQ(failed, 1u);
    kill(runner, SIGKILL);
    EndOf(runner);
    kill(agent, SIGKILL);
    EndOf(agent);
}

TEST_F(TaskAppRunner, LinkMessagesOneClientAtATimeAndRestart) {
    WriteData("PPScheduleCfg", "14:30:D:0\r\n");
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: PrePost EvtTimer Started"); }, kLongPolls));
    // Twelve bytes in one burst: an unknown code, then the stop message.
    const pid_t first = StartClient(install_ + "/KorvaneAgent", "410000000000600000000000",
                                    machine_.Root() + "/r1");
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Msg - Stop All Schedule Timer"); },
                kLongPolls));
    // A second client waits until the first leaves.
    const pid_t second = StartClient(install_ + "/KorvaneAgent", "", machine_.Root() + "/r2");
    const auto accepted = [&] {
        size_t n = 0;
        for (const std::string& m : LogMessages())
            n += m == "TASK_SCHED: Client Connection Accepted";
        return n;
    };
    usleep(500000);
    EXPECT_EQ(accepted(), 1u);
    kill(first, SIGKILL);
    EndOf(first);
    ASSERT_TRUE(WaitFor([&] { return accepted() == 2; }, kLongPolls));

    Lines wanted{"TASK_SCHED: Client Connection Accepted",
                 "TASK_SCHED: Socket Input Event",
                 "TASK_SCHED: Socket Msg - Unknown Invalid",
                 "TASK_SCHED: Socket Msg - Stop All Schedule Timer",
                 "TASK_SCHED: Socket Connection Closed",
                 "TASK_SCHED: Socket Removed From Connection List",
                 "TASK_SCHED: Current Num Of Client: 0",
                 "TASK_SCHED: Client Connection Accepted"};
    size_t next = 0;
    for (const std::string& m : LogMessages())
        if (next < wanted.size() && m == wanted[next])
            ++next;
    EXPECT_EQ(next, wanted.size())
        << "missing from the log in order: " << (next < wanted.size() ? wanted[next] : "");

    // Killed while the agent is connected, the runner listens again when
    // started at once (its old connection lingers on the port).
    kill(runner, SIGKILL);
    EndOf(runner);
    fs::remove(data_ + "/kvTaskApp.log");
    const pid_t again = Start({"-st"});
    ASSERT_TRUE(WaitFor(
        [&] {
            return HasMessage("TASK_SCHED: Socket Server Create Ok") ||
                   HasMessage("TASK_SCHED: Socket Server Create Failed");
        },
        kLongPolls));
    EXPECT_TRUE(HasMessage("TASK_SCHED: Socket Server Create Ok"));
    kill(again, SIGKILL);
    EndOf(again);
    kill(second, SIGKILL);
    EndOf(second);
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
