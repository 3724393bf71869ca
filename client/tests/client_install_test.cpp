// The client installed on a machine, as a person finds it: what the
// installation leaves (copies with their own rights, the task service's .ini,
// the snapshot scripts, the Run entry, both services to start at boot), and the
// first part of the day: boot, log-on, log-off and shut-down.
#include <sys/stat.h>
#include <win32/registry.h>
#include <win32/wtext.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_installation_fixture.h"

namespace kvclient::testing {
namespace {

namespace fs = std::filesystem;

// A value of a service's key in the machine's registry ("" or ~0 when absent).
std::u16string ServiceText(const std::u16string& service, const char16_t* name) {
    const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service;
    WCHAR text[1024] = {};
    DWORD size = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    const LONG read =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? text
                                                                              : std::u16string();
}
DWORD ServiceNumber(const std::u16string& service, const char16_t* name) {
    const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service;
    DWORD number = 0;
    DWORD size = sizeof number;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ~0u;
    }
    const LONG read =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && type == REG_DWORD ? number : ~0u;
}

std::u16string RunEntry() {
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_READ, &run) != ERROR_SUCCESS) {
        return {};
    }
    WCHAR text[1024] = {};
    DWORD size = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    const LONG read =
        RegQueryValueExW(run, kRunValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(run);
    return read == ERROR_SUCCESS ? text : std::u16string();
}

struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST_F(ClientInstallation, LeavesCopiesTheRunnersSlotScriptsOfTheirOwnAndBothServices) {
    // Programs: copies (a link would make each find its files beside the
    // build), LocalSystem's and writable by no other account.
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"kvWinServ.exe", KV_WINSERV_PATH},
        {"kvTaskServ.exe", KV_TASKSERV_PATH},
        {"kvTaskApp.exe", KV_TASKAPP_PATH},
        {"KorvaneAgent.exe", KV_AGENT_PATH},
    };
    for (const auto& [name, build] : programs) {
        const struct stat info = StatOf(Installed(name));
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_uid, 0u) << name;
        EXPECT_EQ(info.st_mode & 0022, 0u) << name;
        EXPECT_NE(info.st_mode & 0001, 0u) << name << ": every account may run it";
        EXPECT_EQ(static_cast<uintmax_t>(info.st_size), fs::file_size(build)) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(Installed("lang/ja_JP/KorvaneAgent.mo")));

    // The .ini: LocalSystem's and no one else's, slot 0 the hidden runner.
    const struct stat ini = StatOf(TaskServiceIni());
    EXPECT_TRUE(S_ISREG(ini.st_mode));
    EXPECT_EQ(ini.st_uid, 0u);
    EXPECT_EQ(ini.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(TaskServiceIni()), "[Process0]\r\nCommandLine=\"" +
                                              Installed("kvTaskApp.exe") +
                                              "\" -st\r\nUserInterface=N\r\nRestart=Yes\r\n");

    // The snapshot scripts keep rights of their own, while what the data
    // folder passes on lets other accounts write a new file.
    for (const char* script : {"presync.cmd", "postsync.cmd"}) {
        const struct stat info = StatOf(DataFolder() + "/" + script);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << script;
        EXPECT_EQ(info.st_uid, 0u) << script;
        EXPECT_EQ(info.st_mode & 0077, 0u) << script;
    }
    const std::u16string probe = kv::ToUtf16(DataFolder() + "/inherited.probe");
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    EXPECT_NE(StatOf(DataFolder() + "/inherited.probe").st_mode & 0002, 0u);

    // The icons and the Run entry the account's log-on starts.
    EXPECT_FALSE(fs::is_empty(DataFolder() + "/resource"));
    EXPECT_EQ(RunEntry(), u"\"" + kv::ToUtf16(Installed("KorvaneAgent.exe")) + u"\" -a");

    // Both services, from the install folder, to start at boot as LocalSystem.
    for (const char16_t* service : {u"kvWinServ", u"kvTaskServ"}) {
        const std::string name = kv::ToUtf8(service);
        EXPECT_EQ(ServiceNumber(service, u"Start"), static_cast<DWORD>(SERVICE_AUTO_START)) << name;
        EXPECT_EQ(ServiceText(service, u"ObjectName"), u"LocalSystem") << name;
        EXPECT_NE(kv::ToUtf8(ServiceText(service, u"ImagePath")).find(Installed(name + ".exe")),
                  std::string::npos)
            << name;
    }
}

TEST_F(ClientInstallation, BootStartsTheRunnerLogOnTheAgentLogOffEndsItShutDownEndsAll) {
    // Boot: the manager starts both services, the task service the runner in
    // session 0 as LocalSystem, listening before anyone logs on.
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(kv::testing::WaitFor(
        [] {
            return ServiceState(u"kvWinServ") == SERVICE_RUNNING &&
                   ServiceState(u"kvTaskServ") == SERVICE_RUNNING;
        },
        kPolls))
        << TaskServiceLog();
    ASSERT_TRUE(kv::testing::WaitFor([] { return RunnerPortListener() != 0; }, kPolls))
        << TaskServiceLog() << RunnerLog();
    const pid_t runner = RunnerPortListener();
    EXPECT_EQ(ProgramOf(runner), Installed("kvTaskApp.exe"));
    EXPECT_EQ(UidOf(runner), 0u);
    EXPECT_EQ(SessionOf(runner), 0);
    EXPECT_TRUE(kv::testing::WaitFor(
        [&] { return CountRunnerLogged("TASK_SCHED: Socket Server Create Ok") == 1; }, kPolls))
        << RunnerLog();
    // Its window is session 0's, never on the console.
    EXPECT_TRUE(
        kv::testing::WaitFor([&] { return WindowOn(session0_, "Task Helper App"); }, kPolls / 10));
    EXPECT_FALSE(WindowOn(console_, "Task Helper App"));
    EXPECT_TRUE(ProcessesOf("KorvaneAgent.exe").empty()) << "no agent before a log-on";

    // Log-on: the Run entry starts the agent as the account in its session,
    // with its icon in the console's tray.
    const std::string session = LogOnUser();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(
        kv::testing::WaitFor([&] { return !ProcessesOf("KorvaneAgent.exe").empty(); }, kPolls));
    const pid_t agent = ProcessesOf("KorvaneAgent.exe").front();
    EXPECT_EQ(UidOf(agent), UserUid());
    EXPECT_EQ(SessionOf(agent), std::atol(session.c_str()));
    EXPECT_NE(SessionOf(agent), 0);
    EXPECT_TRUE(kv::testing::WaitFor([&] { return console_.TrayIconCount() >= 1; }, kPolls / 10))
        << AgentLog();
    // Its window is the account's, on the console, showing the state its
    // start-up check found: a client not configured yet.
    EXPECT_TRUE(kv::testing::WaitFor(
        [&] { return AgentLog().find(" - AGENT: AGENT_NOT_CONFIGURED\r\n") != std::string::npos; },
        kPolls))
        << AgentLog();
    EXPECT_TRUE(OpenAgentWindow()) << AgentLog();
    EXPECT_TRUE(kv::testing::WaitFor([&] { return TrayIconDrawn(); }, kPolls / 10)) << AgentLog();
    Shot("client-install-logon.png");
    EXPECT_EQ(RunnerPortListener(), runner);

    // Log-off: the session ends with its agent; the runner stays.
    ASSERT_EQ(LogOffUser(), 0);
    EXPECT_TRUE(
        kv::testing::WaitFor([&] { return ProcessesOf("KorvaneAgent.exe").empty(); }, kPolls))
        << AgentLog();
    EXPECT_TRUE(kv::testing::WaitFor([&] { return !UserLoggedOn(); }, kPolls));
    EXPECT_EQ(RunnerPortListener(), runner);
    EXPECT_FALSE(ProgramOf(runner).empty());
    EXPECT_EQ(CountRunnerLogged("TASK_SCHED: Socket Server Create Ok"), 1);

    // Shut-down: no program of the client is left.
    std::string output;
    ASSERT_EQ(Winsim("shutdown", &output), 0) << output;
    EXPECT_TRUE(kv::testing::WaitFor([&] { return ClientPrograms().empty(); }, kPolls))
        << ClientPrograms().size() << " left";
}

}  // namespace
}  // namespace kvclient::testing
