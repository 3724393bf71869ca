// The pre/post scripts as real processes of a machine: the interpreter of the
// system folder, the exit code, the file checks, the time limit and the stop.
#include "run_script.h"
#include "script_rules.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kvws {
namespace {

kv::testing::MachineOptions FastMachine() {
    kv::testing::MachineOptions options;
    options.clockRate = 2000;  // the 600 s limit passes in 0.3 s
    return options;
}

class ScriptRuns : public ::testing::Test {
protected:
    // The platform's interpreter as the machine's System32\cmd.exe.
    explicit ScriptRuns(bool withInterpreter = true) : machine_(FastMachine()) {
        if (withInterpreter) {
            std::filesystem::create_directories(machine_.Root() + "/Windows/System32");
            std::filesystem::create_symlink(KV_CMD_PROGRAM,
                                            machine_.Root() + "/Windows/System32/cmd");
        }
    }

    // Writes the script (mode 0700 unless told) and gives its path.
    std::u16string Script(const std::string& name, const std::string& body, mode_t mode = 0700) {
        std::string path = machine_.ProgramData() + "/" + name;
        std::ofstream(path) << body;
        chmod(path.c_str(), mode);
        return std::u16string(path.begin(), path.end());
    }
    std::string Marker() const { return machine_.ProgramData() + "/ran"; }
    bool Ran() const { return std::filesystem::exists(Marker()); }

    kv::testing::TestMachine machine_;
};

TEST_F(ScriptRuns, GivesTheScriptsExitCode) {
    for (DWORD expected : {0u, 7u}) {
        std::u16string path = Script(
            "presync.cmd", "echo x > '" + Marker() + "'\nexit " + std::to_string(expected) + "\n");
        DWORD exitCode = 99;
        EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), 0u);
        EXPECT_EQ(exitCode, expected);
        EXPECT_TRUE(Ran());
        std::filesystem::remove(Marker());
    }
}

TEST_F(ScriptRuns, RefusesAScriptOthersCanWriteAndRunsNothing) {
    std::u16string path = Script("presync.cmd", "echo x > '" + Marker() + "'\n", 0777);
    DWORD exitCode = 0;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
    EXPECT_FALSE(Ran());
    EXPECT_EQ(RunScript(u"", &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
    EXPECT_EQ(RunScript(path.c_str(), nullptr, nullptr), KVWERR_SCRIPT_LAUNCH);
}

TEST_F(ScriptRuns, EndsAScriptThatRunsPastTheLimit) {
    std::u16string path = Script("presync.cmd", "exec sleep 60\n");
    DWORD exitCode = 0;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
}

TEST_F(ScriptRuns, StopsWaitingAtTheThreadsExitRequestAndLeavesItSet) {
    std::u16string path = Script("presync.cmd", "exec sleep 60\n");
    HANDLE exitEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(exitEvent, nullptr);
    DWORD exitCode = 0;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, exitEvent), KVWERR_SCRIPT_LAUNCH);
    EXPECT_EQ(WaitForSingleObject(exitEvent, 0), WAIT_OBJECT_0);
    CloseHandle(exitEvent);
}

class ScriptRunsWithoutSystemInterpreter : public ScriptRuns {
protected:
    ScriptRunsWithoutSystemInterpreter() : ScriptRuns(false) {}
};

// An interpreter in the search path is not the system's: nothing runs.
TEST_F(ScriptRunsWithoutSystemInterpreter, RunsNoInterpreterFromElsewhere) {
    const char* path0 = getenv("PATH");
    std::string savedPath = path0 != nullptr ? path0 : "";
    std::string folder = std::filesystem::path(KV_CMD_PROGRAM).parent_path().string();
    setenv("PATH", (folder + ":" + savedPath).c_str(), 1);
    std::u16string path = Script("presync.cmd", "echo x > '" + Marker() + "'\n");
    DWORD exitCode = 0;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_FALSE(Ran());
}

}  // namespace
}  // namespace kvws
