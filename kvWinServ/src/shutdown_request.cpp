/*
 * Shuts the machine down when the agent asked for it. CheckShutdownRequest consumes the one-time
 * winserv value and waits up to 10 s, ended early by the backup thread's exit event. SysShutdown
 * then enables the shutdown privilege on the thread token, or on the process token when there is
 * none, and asks Windows to power down without rebooting.
 */
#include "shutdown_request.h"

#include "service_globals.h"
#include "service_log.h"
#include "worker_calls.h"

#include <win32/windows.h>

namespace kvws {

namespace {
constexpr DWORD kShutdownDelayMs = 10000;
constexpr DWORD kPlannedMaintenance = 0x80040001u;
}  // namespace

void CheckShutdownRequest() {
    if (!WinservValuePresent(KVW_BSI_SHUTDOWN)) {
        return;
    }
    // Deleted before the shutdown, so the request is not acted on again once the machine is back
    // up.
    DeleteWinservValue(KVW_BSI_SHUTDOWN);
    LogLine(u"SysShutdown: Requested");
    // A stop during the delay shortens it; the machine still goes down as asked.
    PauseUnlessExit(Globals().events.backup[kBackupExit], kShutdownDelayMs);
    SysShutdown();
}

void SysShutdown() {
    LogLine(u"SysShutdown: Start");
    HANDLE token = nullptr;
    // A thread token exists only while the thread impersonates. ERROR_NO_TOKEN falls back to the
    // process token; any other error gives up.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE,
                         &token)) {
        DWORD error = GetLastError();
        LogLine(u"SysShutdown_Fail: OpenThreadToken: %lu", static_cast<unsigned long>(error));
        if (error != ERROR_NO_TOKEN) {
            return;
        }
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            LogLine(u"SysShutdown_Fail: OpenProcessToken: %lu",
                    static_cast<unsigned long>(GetLastError()));
            return;
        }
    }
    if (token == nullptr || token == INVALID_HANDLE_VALUE) {
        LogLine(u"SysShutdown_Fail: NoTokenHandle");
        return;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // AdjustTokenPrivileges can succeed without assigning the privilege, so the last error, not
    // the return value, decides here.
    DWORD adjusted = GetLastError();
    if (adjusted != 0) {
        CloseHandle(token);
        LogLine(u"SysShutdown_Fail: AdjustTokenPrivileges: %lu",
                static_cast<unsigned long>(adjusted));
        return;
    }
    // Arguments: the local machine, no message, no delay, applications not forced closed, no
    // reboot; the last argument is the reason code.
    if (InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, FALSE, kPlannedMaintenance)) {
        // The privilege is disabled again once the shutdown request has been accepted.
        privileges.Privileges[0].Attributes = 0;
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        CloseHandle(token);
        LogLine(u"SysShutdown: OK");
    } else {
        LogLine(u"SysShutdown_Fail: InitiateSystemShutdownEx: %lu",
                static_cast<unsigned long>(GetLastError()));
        CloseHandle(token);
    }
}

}  // namespace kvws
