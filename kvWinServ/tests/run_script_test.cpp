// The pre/post scripts as real processes of a machine: the interpreter of the
// system folder, the exit code, the file checks, the time limit and the stop.
#include "run_script.h"
#include "script_rules.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvws {
namespace {

// The machine's clock runs at its normal rate, so that the 600 s limit never
// ends a script on a loaded computer; only the time-limit case runs it fast.
kv::testing::MachineOptions MachineAtRate(double rate) {
    kv::testing::MachineOptions options;
    options.clockRate = rate;
    return options;
}

class ScriptRuns : public ::testing::Test {
protected:
    // The platform's interpreter as the machine's System32\cmd.exe.
    explicit ScriptRuns(bool withInterpreter = true, double clockRate = 1.0)
        : machine_(MachineAtRate(clockRate)) {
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

// The scripts in the data folder as the installation leaves them: the folder
// passes Users modify rights on to what is created in it, the scripts have
// their own rights (LocalSystem and the administrators only, not inherited).
class DataFolderScripts : public ScriptRuns {
protected:
    // Makes `name` in the installed data folder through the platform, with
    // `descriptor` (null: the rights the folder passes on).
    std::u16string Installed(const std::string& name, const std::string& body,
                             const char16_t* descriptor) {
        const std::string folder = machine_.ProgramData() + "/Korvane";
        if (!std::filesystem::exists(folder)) {
            EXPECT_TRUE(Create(folder, kInstalledFolder, true)) << GetLastError();
        }
        const std::string path = folder + "/" + name;
        EXPECT_TRUE(Create(path, descriptor, false)) << GetLastError();
        std::ofstream(path) << body;
        return std::u16string(path.begin(), path.end());
    }

private:
    static constexpr const char16_t* kInstalledFolder =
        u"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301BF;;;BU)";

    static bool Create(const std::string& path, const char16_t* descriptor, bool folder) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (descriptor != nullptr && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                         descriptor, SDDL_REVISION_1, &sd, nullptr)) {
            return false;
        }
        SECURITY_ATTRIBUTES security{sizeof security, sd, FALSE};
        const std::u16string wide(path.begin(), path.end());
        bool made = false;
        if (folder) {
            made = CreateDirectoryW(wide.c_str(), sd != nullptr ? &security : nullptr) != FALSE;
        } else {
            HANDLE file =
                CreateFileW(wide.c_str(), GENERIC_WRITE, 0, sd != nullptr ? &security : nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            made = file != INVALID_HANDLE_VALUE;
            if (made) {
                CloseHandle(file);
            }
        }
        if (sd != nullptr) {
            LocalFree(sd);
        }
        return made;
    }
};

TEST_F(DataFolderScripts, ExplicitServiceRightsPassTheCheckInheritedOnesDoNot) {
    struct Case {
        const char* name;
        const char16_t* descriptor;
        bool runs;
    } cases[] = {
        {"presync.cmd", u"D:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
        {"postsync.cmd", nullptr, false},  // Users may write what the folder passes on
    };
    for (const Case& c : cases) {
        std::u16string path =
            Installed(c.name, "echo x > '" + Marker() + "'\nexit 0\n", c.descriptor);
        DWORD exitCode = 99;
        EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), c.runs ? 0u : KVWERR_SCRIPT_LAUNCH)
            << c.name;
        EXPECT_EQ(Ran(), c.runs) << c.name;
        std::filesystem::remove(Marker());
    }
}

class ScriptRunsOnAFastClock : public ScriptRuns {
protected:
    ScriptRunsOnAFastClock() : ScriptRuns(true, 2000) {}  // the 600 s limit passes in 0.3 s
};

TEST_F(ScriptRunsOnAFastClock, EndsAScriptThatRunsPastTheLimit) {
    std::u16string path = Script("presync.cmd", "exec sleep 60\n");
    DWORD exitCode = 0;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
}

// The service's stop with no time left for the script: the wait ends, the stop's
// event stays set for the other waits that watch it, and the script is left
// to run to its own end (it waits for the test's gate, opened only after the
// waits have ended, then writes its mark).
TEST_F(ScriptRuns, StopsWaitingWhenTheStopHasNoTimeLeftAndLeavesTheScriptToRun) {
    const std::string gate = machine_.ProgramData() + "/gate";
    std::vector<std::string> marks;
    for (BOOL manualReset : {TRUE, FALSE}) {
        SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
        marks.push_back(Marker() + (manualReset ? "-manual" : "-auto"));
        std::u16string path =
            Script(manualReset ? "presync.cmd" : "postsync.cmd",
                   "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\necho x > '" + marks.back() +
                       "'\n");
        HANDLE stopEvent = CreateEventW(nullptr, manualReset, TRUE, nullptr);
        ASSERT_NE(stopEvent, nullptr);
        DWORD exitCode = 0;
        EXPECT_EQ(RunScript(path.c_str(), &exitCode, stopEvent), KVWERR_SCRIPT_LAUNCH);
        EXPECT_EQ(WaitForSingleObject(stopEvent, 0), WAIT_OBJECT_0);
        CloseHandle(stopEvent);
    }
    std::ofstream(gate) << "go\n";
    auto allRan = [&] {
        for (const std::string& mark : marks) {
            if (!std::filesystem::exists(mark)) {
                return false;
            }
        }
        return true;
    };
    bool ran = false;
    for (int i = 0; i < 900 && !ran; ++i) {  // at most 90 s
        ran = allRan();
        if (!ran) {
            usleep(100000);
        }
    }
    EXPECT_TRUE(ran);
}

// The script's name is given to another file right after the checks passed,
// as a user account could do where it may write the data folder. The file
// swapped in would pass the checks itself (the service's own, nobody else may
// write it), so only running what was checked keeps it from running.
class ScriptSwap : public ScriptRuns {
protected:
    void TearDown() override { SetScriptCheckedHookForTesting(nullptr, nullptr); }
    std::string Written(const std::string& file) const {
        std::ifstream in(machine_.ProgramData() + "/" + file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void SwapName(void* context) {
        auto* swap = static_cast<std::pair<std::string, std::string>*>(context);
        ASSERT_EQ(std::rename(swap->first.c_str(), swap->second.c_str()), 0);
    }
    std::string RunFolder() const { return machine_.ProgramData() + "/KorvaneScripts"; }
};

TEST_F(ScriptSwap, ScriptSwapAfterTheCheckRunsTheCheckedContentOnly) {
    const std::string data = machine_.ProgramData();
    std::u16string path = Script("presync.cmd", "echo checked >> '" + data + "/checked'\n");
    Script("swapped.cmd", "echo swapped >> '" + data + "/swapped'\nexit 3\n");
    std::pair<std::string, std::string> swap{data + "/swapped.cmd", data + "/presync.cmd"};
    SetScriptCheckedHookForTesting(&ScriptSwap::SwapName, &swap);
    DWORD exitCode = 99;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), 0u);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(Written("checked"), "checked\n");
    EXPECT_FALSE(std::filesystem::exists(data + "/swapped"));
    // The name now holds the swapped-in file, which the next run checks and runs.
    SetScriptCheckedHookForTesting(nullptr, nullptr);
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), 0u);
    EXPECT_EQ(exitCode, 3u);
    EXPECT_EQ(Written("swapped"), "swapped\n");
}

// A refused script swapped for a sound one after its check is refused all the
// same: the verdict belongs to the file that was opened.
TEST_F(ScriptSwap, ScriptSwapOfARefusedScriptRunsNothing) {
    const std::string data = machine_.ProgramData();
    std::u16string path = Script("presync.cmd", "echo open >> '" + data + "/open'\n", 0777);
    Script("sound.cmd", "echo sound >> '" + data + "/sound'\n");
    std::pair<std::string, std::string> swap{data + "/sound.cmd", data + "/presync.cmd"};
    SetScriptCheckedHookForTesting(&ScriptSwap::SwapName, &swap);
    DWORD exitCode = 0;
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
    EXPECT_FALSE(std::filesystem::exists(data + "/open"));
    EXPECT_FALSE(std::filesystem::exists(data + "/sound"));
}

// The copy runs from a folder only the service can change, and is gone after
// the run; a folder of that name that others can write is never used.
TEST_F(ScriptSwap, ScriptSwapFolderIsTheServicesAloneAndKeepsNoCopy) {
    std::u16string path = Script("presync.cmd", "echo x > '" + Marker() + "'\n");
    DWORD exitCode = 99;
    ASSERT_EQ(RunScript(path.c_str(), &exitCode, nullptr), 0u);
    EXPECT_TRUE(Ran());
    struct stat folder {};
    ASSERT_EQ(lstat(RunFolder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, geteuid());
    EXPECT_EQ(folder.st_mode & 077, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(RunFolder()));

    std::filesystem::remove(Marker());
    ASSERT_EQ(chmod(RunFolder().c_str(), 0777), 0);
    EXPECT_EQ(RunScript(path.c_str(), &exitCode, nullptr), KVWERR_SCRIPT_LAUNCH);
    EXPECT_FALSE(Ran());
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
