// Version, computer name, modules and the environment, from the machine's
// configuration.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <string>

using kv::testing::MachineOptions;
using kv::testing::TestMachine;

// The machine is built without starting its host, so every value checked here comes from its
// default configuration: version 6.1 with service pack 1, a workstation, and a process reported as
// running under WOW64.
TEST(SystemInfo, VersionAndWow64DefaultToWindows61UnderWow64) {
    TestMachine machine(MachineOptions{.startHost = false});
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.wServicePackMajor, 1);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
    // IsWow64Process is looked up by name rather than called directly, so that the same lookup can
    // return null on a machine configured without the export, as the next test shows.
    auto isWow64 = reinterpret_cast<KvIsWow64ProcessFn>(
        GetProcAddress(GetModuleHandleW(u"kernel32"), "IsWow64Process"));
    ASSERT_NE(isWow64, nullptr);
    BOOL wow64 = FALSE;
    EXPECT_TRUE(isWow64(GetCurrentProcess(), &wow64));
    EXPECT_TRUE(wow64);
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // A size of 4 cannot hold the nine-character name plus its terminator, so the call fails with
    // ERROR_BUFFER_OVERFLOW. With MAX_COMPUTERNAME_LENGTH + 1 it succeeds, and size becomes the
    // length without the terminator: 9 for KVTEST-PC.
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(kv::ToUtf8(name), "KVTEST-PC");
    EXPECT_EQ(size, 9u);
}

TEST(SystemInfo, AMachineCanBeOlderAndLackIsWow64Process) {
    // The ini's [Windows] section overrides the defaults: version 5.1 build 2600, a service pack
    // text, no WOW64, and no IsWow64Process export.
    TestMachine machine(MachineOptions{
        .extraIni = "[Windows]\nVersion=5.1\nBuild=2600\nServicePack=Service Pack 2\n"
                    "Wow64=0\nHasIsWow64Process=0\n",
        .startHost = false});
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(kv::ToUtf8(info.szCSDVersion), "Service Pack 2");
    // The module is still found under its full name, but the export is not, so the lookup fails
    // with ERROR_PROC_NOT_FOUND rather than a module error.
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"KERNEL32.DLL"), "IsWow64Process"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // 12 bytes is smaller than OSVERSIONINFOW, so GetVersionExW refuses the call.
    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&info));
}

TEST(Modules, ALibraryFindsItsOwnFileFromAnAddressInIt) {
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the call treat the pointer as an address inside a module, here the one
    // holding CreateFileW. UNCHANGED_REFCOUNT means no FreeLibrary is owed afterwards.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&CreateFileW), &module));
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string file = kv::ToUtf8(path);
    // The module holding CreateFileW is the layer's shared library, and the same handle is found
    // by the short name kvwin32 without a suffix.
    EXPECT_NE(file.find("libkvwin32.so"), std::string::npos) << file;
    EXPECT_EQ(GetModuleHandleW(u"kvwin32"), module);

    // The program's own module is module 0.
    n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_NE(kv::ToUtf8(path).find("win32_system_info_test"), std::string::npos);
    // With a 4-character buffer the path is cut to three characters and a terminator, and the
    // return is the buffer size, 4.
    WCHAR tiny[4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, tiny, 4), 4u);  // cut and terminated, as Windows does
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(tiny[3], 0);
    // An unknown name yields null with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleHandleW(u"no-such-library"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Environment, VariablesAndBuffersFollowWindowsSizes) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"KV_TEST_VAR", u"value"));
    WCHAR small[3];
    // "value" has five characters. A 3-character buffer gets the size needed including the
    // terminator, 6, while a buffer that fits gets the length without it, 5.
    EXPECT_EQ(GetEnvironmentVariableW(u"KV_TEST_VAR", small, 3), 6u);  // size needed
    WCHAR buf[16];
    EXPECT_EQ(GetEnvironmentVariableW(u"KV_TEST_VAR", buf, 16), 5u);
    EXPECT_EQ(kv::ToUtf8(buf), "value");
    // A null value deletes the variable, so the next read returns 0 with ERROR_ENVVAR_NOT_FOUND.
    ASSERT_TRUE(SetEnvironmentVariableW(u"KV_TEST_VAR", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(u"KV_TEST_VAR", buf, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_NE(std::u16string(GetCommandLineW()).find(u"win32_system_info_test"),
              std::u16string::npos);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

TEST(Shutdown, ShutdownNeedsTheEnabledPrivilegeAndThenAsksTheHost) {
    TestMachine machine(MachineOptions{.startHost = false});
    // The shutdown privilege is not yet enabled in the process token, so the request is refused
    // with ERROR_PRIVILEGE_NOT_HELD.
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0x80040000u));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    HANDLE token;
    ASSERT_TRUE(
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid));
    // AdjustTokenPrivileges can succeed without assigning a privilege and reports that only
    // through GetLastError, hence the zero check. KvPrivilegeEnabled then reads the layer's own
    // record by the LUID's low part.
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(KvPrivilegeEnabled(tp.Privileges[0].Luid.LowPart));
    // Past the privilege check the request goes to the host, which is not running here.
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0x80040000u));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    // TRUE disables every privilege of the token, so the shutdown privilege is off again, as the
    // next check confirms.
    ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(KvPrivilegeEnabled(tp.Privileges[0].Luid.LowPart));
    CloseHandle(token);
}

TEST(SystemFolders, WindowsAndSystem32LieInTheMachineAndComeBeforePath) {
    TestMachine machine(MachineOptions{.startHost = false});
    WCHAR windows[MAX_PATH];
    WCHAR system32[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    ASSERT_GT(GetSystemDirectoryW(system32, MAX_PATH), 0u);
    // The Windows tree lies under machine.Root(), with forward slashes.
    EXPECT_EQ(kv::ToUtf8(windows), machine.Root() + "/Windows");
    EXPECT_EQ(kv::ToUtf8(system32), machine.Root() + "/Windows/System32");
    WCHAR tiny[4];
    // A too-small buffer gets the size needed including the terminator, hence the length plus one.
    EXPECT_EQ(GetSystemDirectoryW(tiny, 4), KvWcsLen(system32) + 1);  // the size needed

    WCHAR root[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(u"SystemRoot", root, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(root), std::u16string(windows));

    // A program of the system folder wins over one of the same name on PATH.
    std::string folder = kv::ToUtf8(system32);
    // A shell script named true that exits 7 is placed in System32. The command line names
    // true.exe, so an exit code of 7 shows that the suffix was matched to this file and that
    // System32 was searched before PATH.
    ASSERT_EQ(system(("mkdir -p '" + folder + "' && printf '#!/bin/sh\\nexit 7\\n' > '" + folder +
                      "/true' && chmod 755 '" + folder + "/true'")
                         .c_str()),
              0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION pi{};
    std::u16string line = u"true.exe";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &pi));
    // The ten-second bound makes a hung child fail the test instead of blocking it.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}
