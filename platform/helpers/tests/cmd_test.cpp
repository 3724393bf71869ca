// The command-interpreter stand-in runs a script with the shell and passes its
// exit code on.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Gives each test a fresh temporary folder for its scripts, removed again after the test.
class CmdStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-cmd-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates the folder, so pattern then holds the
        // folder's real path.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string WriteScript(const std::string& name, const std::string& text) {
        std::string path = (folder_ / name).string();
        std::ofstream(path) << text;
        return path;
    }

    // Runs the stand-in with the arguments; the exit code, or -1.
    static int Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        // argv[0] is the program itself; argv holds pointers into program and args, which stay
        // alive until the child has been spawned.
        std::string program = KV_CMD_PROGRAM;
        argv.push_back(program.data());
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            return -1;
        }
        int status = 0;
        // A child ended by a signal has no exit status and also yields -1, so it cannot pass for
        // any exit code.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    std::filesystem::path folder_;
};

TEST_F(CmdStandIn, PassesTheScriptsExitCodeOn) {
    std::string marker = (folder_ / "ran").string();
    std::string script = WriteScript("presync.cmd", "echo done > '" + marker + "'\nexit 7\n");
    EXPECT_EQ(7, Run({"/c", script}));
    EXPECT_TRUE(std::filesystem::exists(marker));
    // The switch is accepted in capitals as well as in lower case.
    EXPECT_EQ(0, Run({"/C", WriteScript("ok.cmd", "true\n")}));
}

TEST_F(CmdStandIn, HandsFurtherArgumentsToTheScript) {
    std::string script = WriteScript("args.cmd", "test \"$1\" = first && test \"$2\" = 'a b'\n");
    EXPECT_EQ(0, Run({"/c", script, "first", "a b"}));
    EXPECT_NE(0, Run({"/c", script, "other"}));
}

TEST_F(CmdStandIn, MissingScriptOrSwitchFails) {
    EXPECT_NE(0, Run({"/c", (folder_ / "absent.cmd").string()}));
    // Any switch other than /c, or no arguments at all, ends with exit code 1.
    EXPECT_EQ(1, Run({"/k", WriteScript("x.cmd", "true\n")}));
    EXPECT_EQ(1, Run({}));
}

}  // namespace
