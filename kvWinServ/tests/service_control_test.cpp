// The service through the machine's service control manager: installed by its
// own command line, started at boot, asked by another process, killed and
// restarted by its failure action, stopped by the manager and by the machine's
// shut-down, and removed again; an account without administrator rights cannot
// install it.
#include "service_control_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <win32/windows.h>

#include <string>
#include <vector>

namespace kvws {
namespace {

using kv::testing::ChildArgv;

// argv: "reboot" or "shutdown"; asks the machine with the privilege enabled,
// as a program running as LocalSystem does.
KV_TEST_CHILD(shut_down) {
    return AskMachineToShutDown(argv[0]);
}

const std::vector<std::string> kReadyLines = {
    "INIT: InitAllThreads", "tBSI: Init OK", "tCIB: Init OK", "tEVT: Init OK", "KVWINSERVE_READY",
};

std::vector<std::string> EndLines(const char* last) {
    return {"tEVT: Exit OK", "tCIB: Exit OK",   "tBSI: Exit OK",
            "STOP: Thread",  "STOP: ThreadEvt", last};
}

TEST_F(ServiceControl, InstallsWithItsConfiguration) {
    ASSERT_EQ(Run({"-i"}), 0);
    const std::u16string image = u"\"" + kv::ToUtf16(KV_WINSERV_PATH) + u"\"";
    ServiceKey key;
    ASSERT_TRUE(key.Open()) << "no service key";
    EXPECT_EQ(key.Text(u"ImagePath"), image);
    EXPECT_EQ(key.Number(u"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(key.Number(u"Type") & SERVICE_WIN32_OWN_PROCESS,
              static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(key.Text(u"ObjectName"), u"LocalSystem");
    EXPECT_EQ(key.Text(u"DisplayName"), u"kvWinServ");
    EXPECT_EQ(key.Text(u"Description"), u"BSI/CIB Manager");
    EXPECT_EQ(key.Text(u"FailureCommand"), image + u" -r restart");
    // Reset period, count, then type and delay of the one action: run the
    // command after five minutes.
    const std::vector<DWORD> actions = {86400, 1, SC_ACTION_RUN_COMMAND, 300000};
    EXPECT_EQ(key.Numbers(u"FailureActions"), actions);

    SC_HANDLE service = OpenService(SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_EQ(Status(service).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(service);

    // A second install finds it there.
    EXPECT_EQ(Run({"-i"}), ExitCode(ERROR_SERVICE_EXISTS));
}

TEST_F(ServiceControl, StartsAtBootAnswersAnotherProcessStopsAndIsRemoved) {
    ASSERT_EQ(Run({"-i"}), 0);
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("shut_down", {"reboot"})), 0);
    ASSERT_TRUE(WaitFor([&] { return Logged("KVWINSERVE_READY"); })) << Log();
    ASSERT_TRUE(WaitFor(Reconnected));
    for (const std::string& line : kReadyLines) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    SC_HANDLE service = OpenService(SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS_PROCESS running = Status(service);
    EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_GT(running.dwProcessId, 0u);
    EXPECT_EQ(running.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    // The schedule runner's instance, another process: answered by tEVT, and
    // the request reaches tBSI.
    EXPECT_EQ(Run({"-s", "bstat"}), 0);
    EXPECT_TRUE(WaitFor([&] { return Logged("SRVMGR_command: BSI Static Start"); })) << Log();
    EXPECT_TRUE(Logged("tEVT: BSI_STATIC Received OK")) << Log();

    // The manager's stop: the handler stops the threads within their limit
    // (no time-out, no forced end) before the stop is answered.
    SERVICE_STATUS stopped{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(service).dwWin32ExitCode, 0u);
    for (const std::string& line : EndLines("KVWINSERVE_MANUAL_END")) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    EXPECT_FALSE(Logged("STOP: ThreadTimeout")) << Log();
    EXPECT_FALSE(Logged("STOP: ThreadForce")) << Log();
    CloseServiceHandle(service);

    // -r starts it again through the manager.
    EXPECT_EQ(Run({"-r"}), 0);
    service = OpenService(SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_RUNNING; }));
    ASSERT_TRUE(WaitFor([&] { return CountLogged("KVWINSERVE_READY") == 2; })) << Log();
    CloseServiceHandle(service);

    // A program shuts the machine down: the service gets the shut-down
    // control and ends its threads within the shut-down limit.
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("shut_down", {"shutdown"})), 0);
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(machine_.Root() + "/running"); }));
    for (const std::string& line : EndLines("KVWINSERVE_END")) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    EXPECT_FALSE(Logged("STOP: ThreadTimeout")) << Log();
    EXPECT_FALSE(Logged("STOP: ThreadForce")) << Log();
    EXPECT_NE(ReadText(machine_.Root() + "/lifecycle.log").find("orderly-shutdown"),
              std::string::npos);

    // The next boot starts it again; -k stops it and -u removes it.
    machine_.KillHost();
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitFor([&] { return CountLogged("KVWINSERVE_READY") == 3; })) << Log();
    ASSERT_TRUE(WaitFor(Reconnected));
    EXPECT_EQ(Run({"-k"}), 0);
    service = OpenService(SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_STOPPED; }));
    CloseServiceHandle(service);
    EXPECT_EQ(Run({"-u"}), 0);
    EXPECT_EQ(OpenService(SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(CountLogged("KVWINSERVE_MANUAL_END"), 2) << Log();
    ServiceKey key;
    EXPECT_FALSE(key.Open());
    EXPECT_EQ(Run({"-u"}), ExitCode(ERROR_SERVICE_DOES_NOT_EXIST));
}

// The installed failure action as it stands: after five machine minutes (30 s
// at this clock; a faster one leaves the restarted service's start limits to
// the machine's load) it runs the program with "-r restart", which starts the
// service again.
TEST_F(ServiceControl, AKilledServiceIsRestartedByItsFailureAction) {
    ASSERT_EQ(Run({"-i"}), 0);
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("shut_down", {"reboot"})), 0);
    ASSERT_TRUE(WaitFor([&] { return Logged("KVWINSERVE_READY"); })) << Log();
    ASSERT_TRUE(WaitFor(Reconnected));
    SC_HANDLE service = OpenService(SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_RUNNING; }));
    DWORD firstPid = Status(service).dwProcessId;
    EXPECT_FALSE(Logged("SRVMGR_main: Restart Requested"));

    ASSERT_EQ(kill(static_cast<pid_t>(firstPid), SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] {
        SERVICE_STATUS_PROCESS now = Status(service);
        return now.dwCurrentState == SERVICE_RUNNING && now.dwProcessId != firstPid;
    })) << ReadText(machine_.Root() + "/services.log")
        << Log();
    EXPECT_TRUE(WaitFor([&] { return CountLogged("KVWINSERVE_READY") == 2; })) << Log();
    EXPECT_TRUE(Logged("SRVMGR_main: Restart Requested")) << Log();
    EXPECT_NE(ReadText(machine_.Root() + "/services.log").find("terminated unexpectedly"),
              std::string::npos);

    // Stopped, so that no service process outlives the machine.
    EXPECT_EQ(Run({"-k"}), 0);
    EXPECT_TRUE(WaitFor([&] { return Status(service).dwCurrentState == SERVICE_STOPPED; }));
    CloseServiceHandle(service);
}

TEST_F(ServiceControl, AUserCannotInstallIt) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no test user";
    }
    EXPECT_EQ(machine_.RunAs("User", {KV_WINSERV_PATH, "-i"}), ExitCode(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenService(SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    // Installed by an administrator, the user cannot remove it either.
    ASSERT_EQ(Run({"-i"}), 0);
    EXPECT_EQ(machine_.RunAs("User", {KV_WINSERV_PATH, "-u"}), ExitCode(ERROR_ACCESS_DENIED));
    ServiceKey key;
    EXPECT_TRUE(key.Open());
}

}  // namespace
}  // namespace kvws
