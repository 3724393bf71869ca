// The command-interpreter stand-in as the backup service starts it: by the bare
// name "cmd.exe", found in the machine's system folder, with a script whose exit
// code comes back through the process.
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(CmdOnMachine, BareNameRunsTheScriptAndReturnsItsExitCode) {
    kv::testing::MachineOptions options;
    options.extraIni =
        "[Folders]\nSystem=" + std::filesystem::path(KV_CMD_PROGRAM).parent_path().string() + "\n";
    kv::testing::TestMachine machine(options);
    std::string script = machine.Root() + "/postsync.cmd";
    std::ofstream(script) << "test \"$1\" = done || exit 3\nexit 7\n";

    std::u16string line = u"cmd.exe /c \"" + kv::ToUtf16(script) + u"\" done";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &process))
        << GetLastError();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, INFINITE));
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(7u, exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace
