// What tests of services ask of the machine's service control manager and of
// the machine itself: a service's status, the connection to a host started
// again after a reboot, and a reboot or shut-down asked for as a program with
// the right to do so asks.
#pragma once

#include <win32/machine.h>
#include <win32/windows.h>

#include <string>

namespace kv::testing {

// The manager's status of an open service; state 0 when it cannot be asked.
inline SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
        status.dwCurrentState = 0;
    }
    return status;
}

// After a reboot this process talks to the new host: true once its manager answers.
inline bool Reconnected() {
    KvMachineReload();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return false;
    }
    CloseServiceHandle(manager);
    return true;
}

// Asks the machine to reboot (what == "reboot") or shut down as a program
// running as LocalSystem does, with the shut-down privilege enabled; the exit
// status of a child program that does so (0 asked, 1 refused, 2 no privilege).
inline int AskMachineToShutDown(const std::string& what) {
    HANDLE token = nullptr;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token) ||
        !LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
        return 2;
    }
    UINT flags = what == "reboot" ? EWX_REBOOT : EWX_SHUTDOWN;
    return ExitWindowsEx(flags, 0) ? 0 : 1;
}

}  // namespace kv::testing
