// The runner program on a test machine (Europe/Berlin, a fast clock) under the
// GUI harness: the start switch, its window, the agent link and both
// schedules.
#include "runner_fixture.h"

#include <gtest/gtest.h>
#include <kvStateDb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <string>
#include <vector>

namespace kvta_test {
namespace {

// Connects to the runner on the address, retrying while it starts; -1 when it
// never listens.
int ConnectToRunner(const char* host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7321);
    inet_pton(AF_INET, host, &address.sin_addr);
    for (int attempt = 0; attempt < 6000; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        close(fd);
        usleep(20000);
    }
    return -1;
}

bool SendHex(int fd, const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes.empty() ||
           write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// argv: the address, hex bytes to send in one write, a file. Appends every
// byte it receives, as hex, to the file until the runner closes the link.
KV_TEST_CHILD(agent_client) {
    const int fd = ConnectToRunner(argv[0]);
    if (fd < 0)
        return 2;
    if (!SendHex(fd, argv[1]))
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

// argv: the address, hex bytes, and a file whose appearance is the signal.
// Sends the bytes, waits for the signal, then resets the connection (no
// orderly close): an agent lost in the middle of a message.
KV_TEST_CHILD(agent_cut_off) {
    const int fd = ConnectToRunner(argv[0]);
    if (fd < 0)
        return 2;
    if (!SendHex(fd, argv[1]))
        return 3;
    while (access(argv[2], F_OK) != 0)
        usleep(20000);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return 0;
}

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

TEST_F(TaskAppRunner, LongSwitchShowsTheWindowAndOkOrCloseBoxStopsTheTimers) {
    // Both moments late in the machine's day: the case runs the runner twice
    // at twenty times real time, and a loaded computer must not see them pass.
    WriteData("ScheduleCfg", "05:08:2011:23:30:CPB\r\n");
    WriteData("PPScheduleCfg", "23:30:D:0\r\n");
    struct Closing {
        const char* name;
        bool closeBox;
    };
    for (const Closing& closing : {Closing{"Ok", false}, Closing{"close box", true}}) {
        SCOPED_TRACE(closing.name);
        fs::remove(data_ + "/kvTaskApp.log");
        const pid_t runner = Start({"--StartTimer"});
        ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("Task Helper App"); }, kToolPolls));
        ASSERT_TRUE(WaitFor([&] { return HasMessage("TASK_SCHED: PrePost EvtTimer Started"); },
                            kLongPolls));
        if (!closing.closeBox) {
            EXPECT_TRUE(gui_.Screenshot(KV_SCREENSHOT_PATH));
        }
        ASSERT_TRUE(closing.closeBox ? ClickCloseBox() : PressOk());
        EXPECT_EQ(EndOf(runner), 255);
        EXPECT_EQ(LogMessages(),
                  (Lines{kBanner, "TASK_SCHED: Startup", "TASK_SCHED: Socket Server Create Ok",
                         "TASK_SCHED: BSI Schedule Config File Found",
                         "TASK_SCHED: Set BSI Schedule Date Time - 05 Aug 2011 11:30 PM",
                         "TASK_SCHED: StartBSISchedTimer OK", "TASK_SCHED: BSI EvtTimer Started",
                         "TASK_SCHED: PrePost Config File Found",
                         "TASK_SCHED: PrePost Schedule Config - 23:30:D:0",
                         "TASK_SCHED: StartPPSchedTimer OK", "TASK_SCHED: PrePost EvtTimer Started",
                         "TASK_SCHED: Exiting", "TASK_SCHED: BSI EvtTimer Stopped",
                         "TASK_SCHED: PrePost EvtTimer Stopped", "TASK_SCHED: Exited"}));
    }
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

// While the agent is served, a program that is not the agent is closed at
// once; the agent's own second connection waits and, once the first is lost,
// is served with what it sent meanwhile.
TEST_F(TaskAppRunner, ForeignProgramRefusedWhileTheAgentIsServed) {
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Server Create Ok"); }, kLongPolls));
    const pid_t agent = StartClient(install_ + "/KorvaneAgent", "", machine_.Root() + "/r1");
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Client Connection Accepted"); }, kLongPolls));
    const pid_t waiting =
        StartClient(install_ + "/KorvaneAgent", "600000000000", machine_.Root() + "/r2");
    const pid_t foreign =
        StartClient(machine_.Root() + "/other/KorvaneAgent", "", machine_.Root() + "/r3");
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Connection Refused"); }, kLongPolls));
    EXPECT_EQ(EndOf(foreign), 0);
    // The agent's second connection has arrived too (and is held).
    ASSERT_TRUE(WaitFor([&] { return CountMessage("TASK_SCHED: Socket Connection Event") >= 3; },
                        kLongPolls));
    EXPECT_EQ(CountMessage("TASK_SCHED: Client Connection Accepted"), 1u);
    EXPECT_EQ(kill(agent, 0), 0);
    EXPECT_FALSE(HasMessage("TASK_SCHED: Socket Connection Closed"));
    EXPECT_FALSE(HasMessage("TASK_SCHED: Socket Msg - Stop All Schedule Timer"));

    kill(agent, SIGKILL);
    EndOf(agent);
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Msg - Stop All Schedule Timer"); },
                kLongPolls));
    const Lines wanted{
        "TASK_SCHED: Client Connection Accepted",          "TASK_SCHED: Socket Connection Event",
        "TASK_SCHED: Socket Connection Refused",           "TASK_SCHED: Socket Connection Closed",
        "TASK_SCHED: Socket Removed From Connection List", "TASK_SCHED: Current Num Of Client: 0",
        "TASK_SCHED: Client Connection Accepted",          "TASK_SCHED: Current Num Of Client: 1",
        "TASK_SCHED: Socket Msg - Stop All Schedule Timer"};
    size_t next = 0;
    for (const std::string& m : LogMessages())
        if (next < wanted.size() && m == wanted[next])
            ++next;
    EXPECT_EQ(next, wanted.size())
        << "missing from the log in order: " << (next < wanted.size() ? wanted[next] : "");
    EXPECT_EQ(ReadText(machine_.Root() + "/r3"), "");
    kill(waiting, SIGKILL);
    EndOf(waiting);
    kill(runner, SIGKILL);
    EndOf(runner);
}

// The agent resets its connection after half a message: the runner drops it
// and the half with it, serves the next agent's message as sent, and ends
// cleanly (an address fault would end it under the sanitizer).
TEST_F(TaskAppRunner, AgentLostInTheMiddleOfAMessage) {
    WriteData("PPScheduleCfg", "14:30:D:0\r\n");
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: PrePost EvtTimer Started"); }, kLongPolls));
    const std::string cut = machine_.Root() + "/cut";
    const pid_t lost = StartClient(install_ + "/KorvaneAgent", "500000", cut, "agent_cut_off");
    ASSERT_TRUE(WaitFor([&] { return HasMessage("TASK_SCHED: Socket Input Event"); }, kLongPolls));
    std::ofstream(cut).close();
    EXPECT_EQ(EndOf(lost), 0);
    ASSERT_TRUE(WaitFor(
        [&] { return HasMessage("TASK_SCHED: Socket Removed From Connection List"); }, kLongPolls));

    const pid_t next =
        StartClient(install_ + "/KorvaneAgent", "600000000000", machine_.Root() + "/r2");
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Msg - Stop All Schedule Timer"); },
                kLongPolls));
    EXPECT_FALSE(HasMessage("TASK_SCHED: Socket Msg - Load BSI Schedule Config File"));
    EXPECT_FALSE(HasMessage("TASK_SCHED: Socket Msg - Unknown Invalid"));
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("Task Helper App"); }, kToolPolls));
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(EndOf(runner), 255);
    kill(next, SIGKILL);
    EndOf(next);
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
    // It fired at 14:30 of the machine clock (a loaded machine's tick may
    // carry the minute after).
    const std::string log = ReadText(data_ + "/kvTaskApp.log");
    const std::string fired = ": TASK_SCHED: PrePost EvtTimer - PrePost Scheduled Task Started";
    EXPECT_TRUE(log.find("05 Aug 2011 02:30 PM" + fired) != std::string::npos ||
                log.find("05 Aug 2011 02:31 PM" + fired) != std::string::npos)
        << log;
    kill(runner, SIGKILL);
    EndOf(runner);
}

}  // namespace
}  // namespace kvta_test
