// The runner where its install folder's name goes beyond ASCII, the agent of
// its folder told apart from other programs as the system compares paths,
// and the usage text on a command-line error.
#include "runner_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace kvta_test {
namespace {

// Starts the program with its standard error into the file.
pid_t SpawnWithErrors(const std::string& program, const std::vector<std::string>& args,
                      const std::string& errors) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Installed in a folder whose name holds letters beyond ASCII, the runner
// starts the backup program of that folder at the scheduled minute.
TEST_F(TaskAppRunner, RunnerPathsInstallFolderBeyondAscii) {
    struct Case {
        const char* what;
        const char* folder;
    };
    const Case cases[] = {
        {"an accented letter", "Korvané"},
        {"Japanese letters", "コルヴェイン"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = machine_.Root() + "/" + c.folder;
        fs::create_directories(folder);
        fs::copy_file(KV_TASKAPP_PATH, folder + "/kvTaskApp");
        const std::string record = machine_.Root() + "/runs-" + c.folder;
        PlantRecorder(folder, record);
        fs::remove(data_ + "/kvTaskApp.log");
        const pid_t runner = Spawn(folder + "/kvTaskApp", {"-st"});
        ASSERT_TRUE(
            WaitFor([&] { return HasMessage("TASK_SCHED: Socket Server Create Ok"); }, kLongPolls));
        // Two machine minutes ahead, told by the agent of the runner's folder.
        const int64_t at = (MachineNowUtc() + 7200) / 60 * 60 + 2 * 60;
        WriteData("ScheduleCfg", LocalText(at, "%d:%m:%Y:%H:%M:OTB\r\n"));
        const pid_t agent =
            StartClient(folder + "/KorvaneAgent", "500000000000", machine_.Root() + "/received");
        ASSERT_TRUE(WaitFor(
            [&] {
                return ReadText(record) != "" || HasMessage("TASK_SCHED: kvWinServ bstat Failed");
            },
            kLongPolls));
        EXPECT_EQ(ReadText(record), "-s bstat\n");
        EXPECT_FALSE(HasMessage("TASK_SCHED: kvWinServ bstat Failed"));
        EXPECT_TRUE(HasMessage("TASK_SCHED: Client Connection Accepted"));
        kill(runner, SIGKILL);
        EndOf(runner);
        kill(agent, SIGKILL);
        EndOf(agent);
    }
}

// A command line the runner does not know: the parser's error and the usage
// text on standard error, and the runner ends as without the switch.
TEST_F(TaskAppRunner, UsageOnACommandLineError) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"/st"}, {"-st", "x"}, {"-ST"}, {"--StartTimer", "--later"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        fs::remove(data_ + "/kvTaskApp.log");
        const std::string errors = machine_.Root() + "/errors";
        EXPECT_EQ(EndOf(SpawnWithErrors(install_ + "/kvTaskApp", args, errors)), 255);
        const std::string text = ReadText(errors);
        EXPECT_NE(text.find("Usage: "), std::string::npos) << text;
        EXPECT_NE(text.find("-st, --StartTimer"), std::string::npos) << text;
        EXPECT_NE(text.find("Start Timer"), std::string::npos) << text;
        EXPECT_TRUE(HasMessage("TASK_SCHED: Invalid Option"));
        EXPECT_FALSE(gui_.WindowShown("Task Helper App"));
    }
}

// The agent of the runner's folder is served whatever the letter case of
// the folder's or the program's name, as the system compares them; a
// program of another folder is still refused.
TEST_F(TaskAppRunner, AgentFolderRegardlessOfCase) {
    struct Case {
        const char* what;
        std::string image;
        bool served;
    };
    const Case cases[] = {
        {"the folder in capitals", machine_.Root() + "/INSTALL/KorvaneAgent", true},
        {"the name in other letters", install_ + "/korvaneagent.EXE", true},
        {"another folder", machine_.Root() + "/other/KorvaneAgent", false},
    };
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: Socket Server Create Ok"); }, kLongPolls));
    size_t events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t accepted = CountMessage("TASK_SCHED: Client Connection Accepted");
        const size_t refused = CountMessage("TASK_SCHED: Socket Connection Refused");
        const pid_t client = StartClient(c.image, "", machine_.Root() + "/received");
        ++events;
        ASSERT_TRUE(
            WaitFor([&] { return CountMessage("TASK_SCHED: Socket Connection Event") == events; },
                    kLongPolls));
        ASSERT_TRUE(WaitFor(
            [&] {
                return CountMessage("TASK_SCHED: Client Connection Accepted") > accepted ||
                       CountMessage("TASK_SCHED: Socket Connection Refused") > refused;
            },
            kLongPolls));
        EXPECT_EQ(CountMessage("TASK_SCHED: Client Connection Accepted"), accepted + c.served);
        EXPECT_EQ(CountMessage("TASK_SCHED: Socket Connection Refused"), refused + !c.served);
        kill(client, SIGKILL);
        EndOf(client);
        if (c.served) {
            ASSERT_TRUE(WaitFor(
                [&] {
                    return CountMessage("TASK_SCHED: Socket Removed From Connection List") ==
                           accepted + 1;
                },
                kLongPolls));
        }
    }
    kill(runner, SIGKILL);
    EndOf(runner);
}

}  // namespace
}  // namespace kvta_test
