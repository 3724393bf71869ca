#include "system_exit.h"

#include <win32/process.h>
#include <win32/security.h>
#include <win32/sysinfo.h>

#include "agent_log.h"

namespace kvagent {
namespace {

static_assert(kSystemExitReason == (SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION |
                                    SHTDN_REASON_MINOR_OTHER));

// Enables the shutdown privilege; false (logged) when the token cannot be
// opened or the privilege is not granted. The step counts only when the
// last error is 0 afterwards: an account that does not hold the privilege
// gets success with ERROR_NOT_ALL_ASSIGNED.
bool EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        WriteAgentLog("AGENT: OpenProcessToken_Error");
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // A failed look-up leaves a LUID that the adjustment refuses.
    LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    const bool enabled = GetLastError() == 0;
    CloseHandle(token);
    if (!enabled) {
        WriteAgentLog("AGENT: AdjustTokenPrivileges_Error");
    }
    return enabled;
}

}  // namespace

bool SystemExit(int option) {
    UINT flags = 0;
    switch (static_cast<SystemExitOption>(option)) {
        case SystemExitOption::PowerOff:
            flags = EWX_POWEROFF;
            break;
        case SystemExitOption::Restart:
            flags = EWX_REBOOT;
            break;
        case SystemExitOption::LogOff:
            flags = EWX_LOGOFF;
            break;
        default:
            WriteAgentLog("AGENT: ExitWindowsEx_Invalid_Option");
            return false;
    }
    if (!EnableShutdownPrivilege() && flags != EWX_LOGOFF) {
        return false;
    }
    if (ExitWindowsEx(flags, kSystemExitReason) == 0) {
        WriteAgentLog("AGENT: ExitWindowsEx_FAILED");
        return false;
    }
    return true;
}

}  // namespace kvagent
