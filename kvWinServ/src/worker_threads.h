// The three worker threads of the service: their events, their start in the
// order tBSI, tCIB, tEVT with a start confirmation each, and their stop.
#pragma once

#include <kv/win_types.h>
#include <win32/base.h>
#include <win32/sync.h>

#include <functional>

namespace kvws {

constexpr DWORD kThreadStartLimitMs = 7000;
constexpr DWORD kStopLimitMs = 58000;
constexpr DWORD kShutdownStopLimitMs = 18000;
constexpr DWORD kStopPauseMs = 200;
// What the stop keeps of its limit for the workers to wind up (end their work
// with the server, write their rows) once the work it lets run on is ended.
constexpr DWORD kStopWindUpMs = 5000;

// The stop limit of StopAllThreads.
inline DWORD StopLimit(bool systemShutdown) {
    return systemShutdown ? kShutdownStopLimitMs : kStopLimitMs;
}

// Creates the ten thread events (and the private start confirmations); 0 or
// 100001 (tEVT), 100002 (tBSI), 100003 (tCIB) at the first that fails.
DWORD CreateThreadEvents();
// Closes every thread event that is set and logs "STOP: ThreadEvt".
void CloseThreadEvents();

// Starts tBSI, tCIB and tEVT in this order, each confirming its start within
// 7000 ms. 0, or 100005 (tBSI), 100006 (tCIB), 100004 (tEVT) for the first that
// did not start; the exit requests of it and of the threads after it are set.
DWORD InitAllThreads();

// Asks the running threads to end (tEVT, tCIB, tBSI) and waits for them at most
// 18 s at a system shutdown and 58 s otherwise; a thread that does not end in
// time is terminated. A snapshot under way is let run on until only
// kStopWindUpMs of the limit is left, and a pre/post script is waited for until
// then (it is never ended; snapshot_stop.h); a pre script still running then is
// waited for to the end of the limit once the threads have ended, and its post
// script is started when it ended with 0 (snap_scripts.h). stillStopping
// is called about every second of the wait.
void StopAllThreads(bool systemShutdown, const std::function<void()>& stillStopping);

// The thread functions.
DWORD WINAPI BackupThreadMain(LPVOID unused);
DWORD WINAPI ProtectThreadMain(LPVOID unused);
DWORD WINAPI RequestThreadMain(LPVOID unused);

// The thread functions InitAllThreads starts; tests put their own in place.
struct WorkerMains {
    LPTHREAD_START_ROUTINE backup;
    LPTHREAD_START_ROUTINE protect;
    LPTHREAD_START_ROUTINE request;
};
void SetWorkerMains(const WorkerMains& mains);
WorkerMains DefaultWorkerMains();

// The worker's start confirmation (set by the worker once it runs).
void ConfirmBackupStart();
void ConfirmProtectStart();
void ConfirmRequestStart();

}  // namespace kvws
