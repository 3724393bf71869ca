// The SCM through its ANSI forms and a service's own DACL, on a real machine
// host: a service installed, started and stopped with the A calls runs its
// ANSI ServiceMain with its arguments in UTF-8; SetServiceObjectSecurity keeps
// the DACL in the service's record, and opening the service as a user account
// gets exactly what that DACL grants, also after the host restarted.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <win32/machine.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <string>

#include "test_service.h"

namespace {

using kv::testing::ChildArgv;
using kv::testing::ChildCommandLine;
using kv::testing::InstallChildService;
using kv::testing::ReadText;
using kv::testing::TestMachine;
using kv::testing::WaitForService;
using kv::testing::test_service::Log;
namespace test_service = kv::testing::test_service;

const char kServiceName[] = "KvAnsiService";

// --- The ANSI service program ---

void WINAPI Handler(DWORD control) {
    Log("control " + std::to_string(control));
    if (control == SERVICE_CONTROL_STOP) {
        test_service::AskToStop();
    }
}

void WINAPI AnsiServiceMain(DWORD argc, LPSTR* argv) {
    std::string line = "start";
    for (DWORD i = 0; i < argc; ++i) {
        line += std::string(" ") + argv[i];
    }
    Log(line);
    test_service::stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    test_service::status = RegisterServiceCtrlHandlerA(argv[0], Handler);
    if (test_service::status == nullptr) {
        Log("handler " + std::to_string(GetLastError()));
        return;
    }
    test_service::RunUntilStopped(SERVICE_ACCEPT_STOP);
}

// argv: the log file.
KV_TEST_CHILD(ansi_service) {
    test_service::logFile = argv[0];
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kServiceName), AnsiServiceMain},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        Log("dispatcher " + std::to_string(GetLastError()));
        return 1;
    }
    return 0;
}

DWORD State(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

TEST(SessionServiceCalls, AnAnsiInstalledServiceStartsWithItsArgumentsAndStops) {
    TestMachine machine;
    std::string log = machine.Root() + "/service.log";

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    std::string image = kv::ToUtf8(ChildCommandLine("ansi_service", {log}));
    SC_HANDLE service =
        CreateServiceA(manager, kServiceName, "Korvane ANSI test service", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_DESCRIPTIONA description{const_cast<LPSTR>("Läuft für die Tests")};
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description))
        << GetLastError();
    SC_ACTION restart[] = {{SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSA actions{86400, nullptr, nullptr, 1, restart};
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
        << GetLastError();
    CloseServiceHandle(service);

    // Opened again by its name in other letters, started with arguments
    // outside ASCII: ServiceMain gets them back in UTF-8, its name first.
    service = OpenServiceA(manager, "kvansiservice", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    LPCSTR arguments[] = {"alpha", "grüße"};
    ASSERT_TRUE(StartServiceA(service, 2, arguments)) << GetLastError() << ReadText(log);
    ASSERT_TRUE(WaitForService([&] { return State(service) == SERVICE_RUNNING; })) << ReadText(log);
    EXPECT_EQ(ReadText(log), "start KvAnsiService alpha grüße\n");

    // The handler registered through the A form takes the stop.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitForService([&] { return State(service) == SERVICE_STOPPED; })) << ReadText(log);
    EXPECT_EQ(ReadText(log), "start KvAnsiService alpha grüße\ncontrol 1\nstopped\n");

    // The description reached the service's record as wide text.
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\KvAnsiService", 0,
                      KEY_READ, &key),
        ERROR_SUCCESS);
    WCHAR text[64] = {};
    DWORD size = sizeof text;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Description", nullptr, &type, reinterpret_cast<LPBYTE>(text),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(kv::ToUtf8(text), "Läuft für die Tests");
    RegCloseKey(key);

    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// --- A service's DACL ---

// argv: the rights to ask for (a number). Exit 0 when the open succeeded,
// else the error (5 for a refusal).
KV_TEST_CHILD(open_service_as) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return 100;
    }
    DWORD rights = static_cast<DWORD>(std::stoul(argv[0], nullptr, 0));
    SC_HANDLE service = OpenServiceA(manager, kServiceName, rights);
    DWORD result = service != nullptr ? 0 : GetLastError();
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return static_cast<int>(result);
}

BOOL SetDacl(SC_HANDLE service, const char16_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return FALSE;
    }
    BOOL ok = SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return ok;
}

int OpenAsUser(const TestMachine& machine, DWORD rights) {
    return machine.RunAs("User", ChildArgv("open_service_as", {std::to_string(rights)}));
}

TEST(SessionServiceCalls, AServiceDaclDecidesWhatAUserAccountMayOpen) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no test user";
    }
    TestMachine machine;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service =
        InstallChildService(manager, u"KvAnsiService", nullptr, SERVICE_DEMAND_START,
                            "ansi_service", {machine.Root() + "/unused.log"});
    ASSERT_NE(service, nullptr) << GetLastError();

    // Without a DACL of its own a user may query it but not start it.
    EXPECT_EQ(OpenAsUser(machine, SERVICE_QUERY_STATUS), 0);
    EXPECT_EQ(OpenAsUser(machine, SERVICE_START), ERROR_ACCESS_DENIED);

    // A DACL for LocalSystem and the administrators only: the user may not
    // even query it.
    ASSERT_TRUE(SetDacl(service, u"D:(A;;GA;;;SY)(A;;GA;;;BA)")) << GetLastError();
    EXPECT_EQ(OpenAsUser(machine, SERVICE_QUERY_STATUS), ERROR_ACCESS_DENIED);

    // One that lets Users query and start it: exactly that, not stopping.
    ASSERT_TRUE(SetDacl(service, u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;LCRP;;;BU)")) << GetLastError();
    EXPECT_EQ(OpenAsUser(machine, SERVICE_QUERY_STATUS | SERVICE_START), 0);
    EXPECT_EQ(OpenAsUser(machine, SERVICE_STOP), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenAsUser(machine, SERVICE_QUERY_CONFIG), ERROR_ACCESS_DENIED);
    CloseServiceHandle(service);

    // A handle without WRITE_DAC cannot change it; a descriptor without a
    // DACL is refused.
    service = OpenServiceW(manager, u"KvAnsiService", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_FALSE(SetDacl(service, u"D:(A;;GA;;;WD)"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(service);
    service = OpenServiceW(manager, u"KvAnsiService", WRITE_DAC);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_FALSE(SetDacl(service, u"O:SY"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // The DACL is part of the service's record: the host started again
    // reads it back.
    machine.KillHost();
    ASSERT_TRUE(machine.StartHost());
    KvMachineReload();
    EXPECT_EQ(OpenAsUser(machine, SERVICE_START), 0);
    EXPECT_EQ(OpenAsUser(machine, SERVICE_STOP), ERROR_ACCESS_DENIED);
}

}  // namespace
