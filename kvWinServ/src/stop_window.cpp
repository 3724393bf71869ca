/*
 * Keeps the stop's limit end as an atomic tick shared by the stop and the workers. It bounds a
 * stop notice's answer wait by that tick and tells whether the snapshot stop event is set.
 */
#include "stop_window.h"

#include "service_globals.h"
#include "worker_calls.h"

#include <kvNetLink.h>
#include <win32/windows.h>

#include <atomic>

namespace kvws {

namespace {

std::atomic<ULONGLONG> g_stopLimitEnd{0};

}  // namespace

void SetStopLimitEnd(ULONGLONG tick) {
    g_stopLimitEnd = tick;
}

DWORD StopNoticeCommand(const DbConfigRow& config, const WCHAR* word) {
    const ULONGLONG end = g_stopLimitEnd.load();
    if (end == 0) {
        return LiveCommand(config, word);
    }
    const ULONGLONG now = GetTickCount64();
    // A limit already past gives a deadline of 0, for example end 5000 and now 6000. The thread's
    // deadline is put back to INFINITE after the command.
    ZQNET_SetThreadAnswerDeadline(end > now ? static_cast<DWORD>(end - now) : 0);
    const DWORD sent = LiveCommand(config, word);
    ZQNET_SetThreadAnswerDeadline(INFINITE);
    return sent;
}

bool StopCutTheSnapshotStep() {
    const HANDLE stop = Globals().snapshotStop;
    // Polled with a zero wait, so it never blocks.
    return stop != INVALID_HANDLE_VALUE && stop != nullptr &&
           WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

}  // namespace kvws
