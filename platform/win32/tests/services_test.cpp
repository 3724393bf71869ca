// The service control manager through the real calls: a service installed by a
// program starts at boot as LocalSystem, takes user-defined controls, is
// restarted by its failure action after it is killed, and gets the shut-down
// control when a program shuts the machine down; a program that the SCM did
// not start gets 1063 from its dispatcher.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/service_manager.h>
#include <kvtest/test_machine.h>
#include <signal.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <string>

#include "test_service.h"

namespace {

using kv::testing::ChildArgv;
using kv::testing::InstallChildService;
using kv::testing::ReadText;
using kv::testing::Reconnected;
using kv::testing::Status;
using kv::testing::TestMachine;
using kv::testing::WaitForService;
using kv::testing::test_service::Log;
namespace test_service = kv::testing::test_service;

const char16_t kServiceName[] = u"KvTestService";

// --- The service program ---

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    Log("control " + std::to_string(control) +
        (context == &test_service::logFile ? "" : " without context"));
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        test_service::AskToStop();
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    std::string line = "start uid=" + std::to_string(getuid());
    for (DWORD i = 0; i < argc; ++i) {
        line += " " + kv::ToUtf8(argv[i]);
    }
    Log(line);
    test_service::stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    test_service::status = RegisterServiceCtrlHandlerExW(argv[0], Handler, &test_service::logFile);
    test_service::RunUntilStopped(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

// argv: the log file. The dispatcher returns once the service has stopped.
KV_TEST_CHILD(service_program) {
    test_service::logFile = argv[0];
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        Log("dispatcher " + std::to_string(GetLastError()));
        return 1;
    }
    return 0;
}

// argv: "reboot" or "shutdown"; asks the machine with the privilege enabled.
KV_TEST_CHILD(shut_down) {
    return kv::testing::AskMachineToShutDown(argv[0]);
}

TEST(ServiceControlManager, AnInstalledServiceLivesThroughBootControlsFailureAndShutdown) {
    TestMachine machine({.clockRate = 10});
    std::string log = machine.Root() + "/service.log";

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = InstallChildService(manager, kServiceName, u"Korvane test service",
                                            SERVICE_AUTO_START, "service_program", {log});
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(u"Runs the tests' service")};
    EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    SC_ACTION restart[] = {{SC_ACTION_RESTART, 2000}};
    SERVICE_FAILURE_ACTIONSW actions{86400, nullptr, nullptr, 1, restart};
    EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions));
    EXPECT_FALSE(ChangeServiceConfig2W(service, 77, &actions));
    EXPECT_EQ(GetLastError(), 124u);  // ERROR_INVALID_LEVEL
    EXPECT_EQ(Status(service).dwCurrentState, SERVICE_STOPPED);
    // A second service of the same name is refused.
    EXPECT_EQ(InstallChildService(manager, kServiceName, nullptr, SERVICE_AUTO_START,
                                  "service_program", {log}),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // A program reboots the machine; the automatic-start service starts as
    // LocalSystem with its name as its first argument.
    ASSERT_EQ(machine.RunAs("LocalSystem", ChildArgv("shut_down", {"reboot"})), 0);
    ASSERT_TRUE(WaitForService([&] { return ReadText(log) == "start uid=0 KvTestService\n"; }))
        << ReadText(log);
    ASSERT_TRUE(WaitForService(Reconnected));
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    service = OpenServiceW(manager, u"kvtestservice", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(WaitForService([&] { return Status(service).dwCurrentState == SERVICE_RUNNING; }));
    DWORD firstPid = Status(service).dwProcessId;
    EXPECT_GT(firstPid, 0u);

    // A user-defined control reaches the handler before ControlService returns.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, 200, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_NE(ReadText(log).find("control 200\n"), std::string::npos);
    // The shut-down control comes only from the machine.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_SHUTDOWN, &status));

    // Killed, it is restarted by its failure action.
    ASSERT_EQ(kill(static_cast<pid_t>(firstPid), SIGKILL), 0);
    ASSERT_TRUE(WaitForService([&] {
        SERVICE_STATUS_PROCESS now = Status(service);
        return now.dwCurrentState == SERVICE_RUNNING && now.dwProcessId != firstPid;
    })) << ReadText(machine.Root() + "/services.log")
        << ReadText(log) << " state " << Status(service).dwCurrentState << " exit "
        << Status(service).dwWin32ExitCode;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // A program shuts the machine down: the service gets the shut-down control
    // and stops, and the host records an orderly end.
    ASSERT_EQ(machine.RunAs("LocalSystem", ChildArgv("shut_down", {"shutdown"})), 0);
    ASSERT_TRUE(
        WaitForService([&] { return !std::filesystem::exists(machine.Root() + "/running"); }));
    std::string text = ReadText(log);
    EXPECT_NE(text.find("control 5\nstopped\n"), std::string::npos) << text;
    EXPECT_NE(ReadText(machine.Root() + "/lifecycle.log").find("orderly-shutdown"),
              std::string::npos);
    machine.KillHost();
}

TEST(ServiceControlManager, AProgramTheScmDidNotStartIsNoService) {
    TestMachine machine;
    std::string log = machine.Root() + "/service.log";
    pid_t outsider = kv::testing::SpawnChild("service_program", {log});
    EXPECT_EQ(kv::testing::WaitChild(outsider), 1);
    EXPECT_EQ(ReadText(log), "dispatcher 1063\n");
    // A handler for a service this process does not run is refused.
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(kServiceName, Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST(ServiceControlManager, AUserQueriesButCannotInstall) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no test user";
    }
    TestMachine machine;
    EXPECT_EQ(machine.RunAs("User", ChildArgv("user_installs")), 0);
}

// As a user: connecting works, creating a service is denied.
KV_TEST_CHILD(user_installs) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return 1;
    }
    if (OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr ||
        GetLastError() != ERROR_ACCESS_DENIED) {
        return 2;
    }
    CloseServiceHandle(manager);
    return 0;
}

}  // namespace
