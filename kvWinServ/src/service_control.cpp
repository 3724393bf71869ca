/*
 * Connects the process to the Windows service control manager. RunServiceDispatcher hands the
 * manager SrvMgrMain, which registers SvrMgrHandler, reports the service running and then runs
 * ServiceStartup on the manager's thread. The status the manager sees lives in one shared
 * SERVICE_STATUS guarded by a mutex: SetStatus changes its state fields under the lock, and Report
 * copies it under the lock and sends the copy. Stop and shutdown controls go through Stop, which
 * reports stop-pending progress while ServiceShutdown runs and reports stopped last.
 */
#include "service_control.h"

#include "command_line.h"
#include "console_log.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <stdio.h>
#include <win32/windows.h>

#include <mutex>

namespace kvws {

namespace {

// Filled by SrvMgrMain's registration; every Report sends the status through it.
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
SERVICE_STATUS g_status{};
// Guards g_status, which is written by both the service-main thread and the control-handler
// thread.
std::mutex g_statusLock;

// Stop clears these to 0, so the manager sends no further controls while the stop runs.
constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
// The service type the status reports.
constexpr DWORD kStatusServiceType = 0x30;
// What the stop needs beyond the threads' limit to release the rest.
constexpr DWORD kStopMarginMs = 2000;

// The copy is taken under the lock, so a concurrent SetStatus cannot change the struct halfway
// through the send, and the lock is not held during the manager call. On failure, failureLine is
// the format for the error code.
void Report(const WCHAR* failureLine) {
    SERVICE_STATUS status;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        status = g_status;
    }
    if (!SetServiceStatus(g_statusHandle, &status)) {
        ConsoleLog(failureLine, static_cast<int>(GetLastError()));
    }
}

// Sets only state, checkpoint and wait hint; accepted controls and the exit code are written
// directly under the lock.
void SetStatus(DWORD state, DWORD checkPoint, DWORD waitHint) {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status.dwCurrentState = state;
    g_status.dwCheckPoint = checkPoint;
    g_status.dwWaitHint = waitHint;
}

constexpr const WCHAR* kHandlerReportFailed =
    u"SVRMGR_handler: SetServiceStatus failed, error code = %d";

// Stop and shutdown: the manager sees a pending stop, with a checkpoint for
// every second the threads take, until everything is released.
void Stop(bool systemShutdown) {
    // The checkpoint starts at 1 and each progress callback raises it by one (2, 3, ...), so the
    // manager sees the pending stop advancing.
    DWORD checkPoint = 1;
    // The first hint covers the threads' whole limit plus the 2000 ms margin. Each later report,
    // sent about every second, only needs 1000 + 2000 = 3000 ms.
    SetStatus(SERVICE_STOP_PENDING, checkPoint, StopLimit(systemShutdown) + kStopMarginMs);
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_status.dwControlsAccepted = 0;
    }
    Report(kHandlerReportFailed);
    // checkPoint is captured by reference; this stays valid because ServiceShutdown returns before
    // Stop does.
    ServiceShutdown(systemShutdown, [&checkPoint] {
        SetStatus(SERVICE_STOP_PENDING, ++checkPoint, 1000 + kStopMarginMs);
        Report(kHandlerReportFailed);
    });
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_status.dwWin32ExitCode = 0;
    }
    // Checkpoint and hint are zero because the final state is not pending.
    SetStatus(SERVICE_STOPPED, 0, 0);
    Report(kHandlerReportFailed);
}

}  // namespace

// Pause and continue only change the reported state; no worker is told. Interrogate just re-sends
// the current status.
void WINAPI SvrMgrHandler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Returns directly, because Stop sends its own reports, including the final stopped
            // one.
            Stop(control == SERVICE_CONTROL_SHUTDOWN);
            return;
        case SERVICE_CONTROL_PAUSE:
            SetStatus(SERVICE_PAUSED, 0, 0);
            ConsoleLog(u"SVRMGR_handler: Pause");
            break;
        case SERVICE_CONTROL_CONTINUE:
            SetStatus(SERVICE_RUNNING, 0, 0);
            ConsoleLog(u"SVRMGR_handler: Continue");
            break;
        case SERVICE_CONTROL_INTERROGATE:
            break;
        default:
            // An unknown control is logged, and the unchanged status is still reported.
            ConsoleLog(u"SVRMGR_handler: Unrecognized opcode %d", control);
            break;
    }
    Report(kHandlerReportFailed);
}

void WINAPI SrvMgrMain(DWORD argc, LPWSTR* argv) {
    ClearGlobals();  // every handle none, so that a stop without a start-up closes nothing
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        // The whole status is rebuilt on each start, so nothing from an earlier run carries over.
        g_status = SERVICE_STATUS{};
        g_status.dwServiceType = kStatusServiceType;
        g_status.dwCurrentState = SERVICE_START_PENDING;
        g_status.dwWaitHint = 10000;
    }
    g_statusHandle = RegisterServiceCtrlHandlerW(kServiceName, SvrMgrHandler);
    // On a registration failure nothing is reported and nothing starts.
    if (g_statusHandle == nullptr) {
        ConsoleLog(u"SRVMGR_main: RegisterServiceCtrlHandler failed, error code = %d",
                   static_cast<int>(GetLastError()));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_status.dwControlsAccepted = kAcceptedControls;
    }
    // The first status sent is already running, so the manager treats the start as done before
    // ServiceStartup runs. A failed start-up therefore leaves a running service without threads.
    SetStatus(SERVICE_RUNNING, 0, 0);
    Report(u"SRVMGR_main: SetServiceStatus failed, error code = %d");

    bool restart = false;
    bool noMain = false;
    // argv[0] is the service name, so options start at 1. Matching ignores case, and unknown or
    // repeated arguments change nothing.
    for (DWORD i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        if (KvWcsICmp(argv[i], u"restart") == 0) {
            restart = true;
            ConsoleLog(u"SRVMGR_main: Restart Requested");
        } else if (KvWcsICmp(argv[i], u"nomain") == 0) {
            noMain = true;
            ConsoleLog(u"SRVMGR_main: NoMain Requested");
        }
    }
    // With nomain the service is registered and running but nothing starts. A later stop closes
    // nothing, since ClearGlobals left every handle none.
    if (noMain) {
        return;
    }
    ServiceStartup(restart);
}

int RunServiceDispatcher(const char* programName) {
    // A local writable array, because the table entry takes a non-const name pointer. The table
    // ends with a null entry.
    WCHAR name[] = u"kvWinServ";
    const SERVICE_TABLE_ENTRYW table[] = {{name, SrvMgrMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, then returns true.
    if (StartServiceCtrlDispatcherW(table)) {
        return 0;
    }
    // This fails, for example, when the process was started from a console rather than by the
    // manager; the usage text then follows.
    ConsoleLog(u"SRVMGR_main: StartServiceCtrlDispatcher failed, error code = %d",
               static_cast<int>(GetLastError()));
    std::string usage = UsageText(programName);
    fwrite(usage.data(), 1, usage.size(), stdout);
    fflush(stdout);
    return 1;
}

}  // namespace kvws
