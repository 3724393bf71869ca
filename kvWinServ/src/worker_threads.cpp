#include "worker_threads.h"

#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
#include "snap_scripts.h"
#include "snapshot_stop.h"
#include "stop_window.h"
#include "worker_lifetime.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kvws {

namespace {

HANDLE NewEvent() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event != nullptr ? event : INVALID_HANDLE_VALUE;
}

bool CreateAll(HANDLE* events, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        events[i] = NewEvent();
        if (events[i] == INVALID_HANDLE_VALUE) {
            return false;
        }
    }
    return true;
}

void SetIfOpen(HANDLE event) {
    if (event != INVALID_HANDLE_VALUE) {
        SetEvent(event);
    }
}

struct WorkerStart {
    LPTHREAD_START_ROUTINE main;
    HANDLE* exitRequest;  // the worker's first event
    HANDLE* thread;
    DWORD failure;
};

// The exit-request events in start order.
std::vector<HANDLE*> ExitRequests() {
    ServiceGlobals& g = Globals();
    return {&g.events.backup[kBackupExit], &g.events.protect[kProtectExit], &g.events.request};
}

WorkerMains g_mains = {BackupThreadMain, ProtectThreadMain, RequestThreadMain};

// How long the process's exit waits for a worker that the stop gave up on.
constexpr std::chrono::milliseconds kExitWaitBound = std::chrono::minutes(1);

// The function each running worker was started with.
LPTHREAD_START_ROUTINE g_running[kWorkerCount];

DWORD WINAPI RunWorker(LPVOID slot) {
    DWORD code = g_running[reinterpret_cast<uintptr_t>(slot)](nullptr);
    CountWorkerEnd();
    return code;
}

// Whichever way the process ends (the service's stop, a start that failed, a
// caller that calls exit() with the service still at work), its globals go
// only after the workers have returned: they write the log and the state.
void StopWorkersBeforeExit() {
    StopAllThreads(false, nullptr);
    if (!WaitForWorkersToReturn(kExitWaitBound)) {
        // Its globals cannot be destroyed under it: the process ends without them.
        fputs("kvWinServ: a worker thread still runs at exit\n", stderr);
        fflush(nullptr);
        _exit(EXIT_FAILURE);
    }
}

void StopWorkersAtExit() {
    static const bool registered = [] {
        // The log's settings exist first, so that they are destroyed after the stop.
        GetLogLevel();
        return atexit(StopWorkersBeforeExit) == 0;
    }();
    (void)registered;
}

}  // namespace

WorkerMains DefaultWorkerMains() {
    return {BackupThreadMain, ProtectThreadMain, RequestThreadMain};
}

void SetWorkerMains(const WorkerMains& mains) {
    g_mains = mains;
}

DWORD CreateThreadEvents() {
    ServiceGlobals& g = Globals();
    for (HANDLE& event : g.events.started) {
        event = INVALID_HANDLE_VALUE;
    }
    g.events.request = INVALID_HANDLE_VALUE;
    for (HANDLE& event : g.events.backup) {
        event = INVALID_HANDLE_VALUE;
    }
    for (HANDLE& event : g.events.protect) {
        event = INVALID_HANDLE_VALUE;
    }
    if (!CreateAll(&g.events.request, 1) || !CreateAll(&g.events.started[kRequestThread], 1)) {
        return KVWERR_INIT_THRDEVT_EVT;
    }
    if (!CreateAll(g.events.backup, kBackupEventCount) ||
        !CreateAll(&g.events.started[kBackupThread], 1)) {
        return KVWERR_INIT_THRDBSI_EVT;
    }
    if (!CreateAll(g.events.protect, kProtectEventCount) ||
        !CreateAll(&g.events.started[kProtectThread], 1)) {
        return KVWERR_INIT_THRDCIB_EVT;
    }
    return KVWERR_SUCCESS;
}

void CloseThreadEvents() {
    ServiceGlobals& g = Globals();
    CloseAndClear(g.events.request);
    for (HANDLE& event : g.events.started) {
        CloseAndClear(event);
    }
    for (HANDLE& event : g.events.backup) {
        CloseAndClear(event);
    }
    for (HANDLE& event : g.events.protect) {
        CloseAndClear(event);
    }
    LogLine(u"STOP: ThreadEvt");
}

void ConfirmBackupStart() {
    SetIfOpen(Globals().events.started[kBackupThread]);
}
void ConfirmProtectStart() {
    SetIfOpen(Globals().events.started[kProtectThread]);
}
void ConfirmRequestStart() {
    SetIfOpen(Globals().events.started[kRequestThread]);
}

DWORD InitAllThreads() {
    ServiceGlobals& g = Globals();
    StopWorkersAtExit();
    const WorkerStart workers[kWorkerCount] = {
        {g_mains.backup, &g.events.backup[kBackupExit], &g.threads.backup,
         KVWERR_INIT_THRDBSI_LAUNCH},
        {g_mains.protect, &g.events.protect[kProtectExit], &g.threads.protect,
         KVWERR_INIT_THRDCIB_LAUNCH},
        {g_mains.request, &g.events.request, &g.threads.request, KVWERR_INIT_THRDEVT_LAUNCH},
    };
    for (size_t i = 0; i < kWorkerCount; ++i) {
        const WorkerStart& worker = workers[i];
        g_running[i] = worker.main;
        CountWorkerStart();
        HANDLE thread =
            CreateThread(nullptr, 0, RunWorker, reinterpret_cast<LPVOID>(i), 0, nullptr);
        bool confirmed = false;
        if (thread == nullptr) {
            CountWorkerEnd();
        } else {
            *worker.thread = thread;
            // A worker that ends before confirming fails at once.
            HANDLE waits[2] = {g.events.started[i], thread};
            confirmed =
                WaitForMultipleObjects(2, waits, FALSE, kThreadStartLimitMs) == WAIT_OBJECT_0;
        }
        if (!confirmed) {
            std::vector<HANDLE*> exits = ExitRequests();
            for (size_t later = i; later < kWorkerCount; ++later) {
                SetIfOpen(*exits[later]);
            }
            return worker.failure;
        }
    }
    return KVWERR_SUCCESS;
}

void StopAllThreads(bool systemShutdown, const std::function<void()>& stillStopping) {
    ServiceGlobals& g = Globals();
    // tEVT, tCIB, tBSI. The wait is on the threads themselves: each ends right
    // after setting its acknowledgement, and tEVT's acknowledgement is its exit
    // request's own event, which the stop's wait could otherwise take itself.
    struct Running {
        HANDLE* thread;
        HANDLE exitRequest;
    };
    const Running order[] = {
        {&g.threads.request, g.events.request},
        {&g.threads.protect, g.events.protect[kProtectExit]},
        {&g.threads.backup, g.events.backup[kBackupExit]},
    };
    std::vector<HANDLE> running;
    for (const Running& entry : order) {
        if (*entry.thread != INVALID_HANDLE_VALUE && *entry.thread != nullptr) {
            SetIfOpen(entry.exitRequest);
            running.push_back(*entry.thread);
        }
    }
    if (running.empty()) {
        return;
    }
    // A worker waiting for a slow server's answer does so for half the limit
    // at most: then its command fails, and the other half is left for its
    // exit. A server that answers in time is still heard, and hears the
    // notices of the exit, which may wait for their answer to the end of the
    // limit (stop_window.h).
    const DWORD limit = StopLimit(systemShutdown);
    const ULONGLONG limitEnd = GetTickCount64() + kStopPauseMs + limit;
    SetStopLimitEnd(limitEnd);
    ZQNET_SetAnswerDeadline(limit / 2);
    Sleep(kStopPauseMs);
    const DWORD slice = 1000;
    bool ended = false;
    bool workCut = false;
    for (DWORD waited = 0; waited < limit && !ended; waited += slice) {
        // A snapshot being taken and a pre or post script under way run to
        // their end within the limit; what is left of it once only the
        // workers' wind-up fits ends the snapshot, a helper that hangs
        // included, and the waits for the scripts, which run on.
        if (!workCut && limit - waited <= kStopWindUpMs) {
            SignalSnapshotStop();
            workCut = true;
        }
        DWORD wait = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(),
                                            TRUE, std::min(slice, limit - waited));
        ended = wait < WAIT_OBJECT_0 + running.size();
        if (!ended && wait != WAIT_TIMEOUT) {
            break;
        }
        if (!ended && stillStopping) {
            stillStopping();
        }
    }
    if (!ended) {
        SignalSnapshotStop();
        LogLine(u"STOP: ThreadTimeout");
        for (HANDLE thread : running) {
            DWORD code = 0;
            if (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) {
                TerminateThread(thread, 1);
            }
        }
        LogLine(u"STOP: ThreadForce");
    }
    // A pre script whose wait the end of the limit cut may still end well
    // within it: its post script is due then.
    FollowPreScriptLeftRunning(limitEnd, stillStopping);
    ZQNET_SetAnswerDeadline(INFINITE);
    SetStopLimitEnd(0);
    CloseAndClear(g.threads.request);
    CloseAndClear(g.threads.protect);
    CloseAndClear(g.threads.backup);
    LogLine(u"STOP: Thread");
}

}  // namespace kvws
