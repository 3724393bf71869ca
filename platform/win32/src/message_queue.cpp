// Thread message queues, kept by the machine host.
#include <win32/message_queue.h>
#include <win32/time.h>

#include "internal/handles.h"
#include "internal/host_client.h"
#include "internal/waitable.h"

namespace kvw {

namespace {

// Thread messages only: no window, or the (HWND)-1 of "this thread's own".
bool IsThreadTarget(HWND window) {
    return window == nullptr || window == reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
}

// Asks the host for the calling thread's next message; the first ask makes
// the thread's queue. TRUE with `msg` filled, FALSE when none (error 0) or on
// failure (the error set).
BOOL TakeMessage(LPMSG msg, UINT filterMin, UINT filterMax, bool remove, bool wait) {
    wire::WireWriter w;
    w.U32(CurrentThreadId());
    w.U32(remove ? 1 : 0);
    w.U32(wait ? 1 : 0);
    w.U32(filterMin);
    w.U32(filterMax);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_OBJ_QUEUE_GET, w.Bytes(), &reply);
    if (status != 0) {
        return Fail(status, FALSE);
    }
    // The thread's end drops its queue at the host.
    NoteThreadStateAtHost();
    wire::WireReader r(reply);
    bool found = r.U32() != 0;
    MSG m{};
    m.message = r.U32();
    m.wParam = static_cast<WPARAM>(r.U64());
    m.lParam = static_cast<LPARAM>(r.U64());
    m.time = r.U32();
    if (r.Failed()) {
        return Fail(ERROR_INVALID_DATA, FALSE);
    }
    if (!found) {
        SetLastError(0);
        return FALSE;
    }
    *msg = m;
    return TRUE;
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    wire::WireWriter w;
    w.U32(threadId);
    w.U32(message);
    w.U64(static_cast<uint64_t>(wParam));
    w.U64(static_cast<uint64_t>(lParam));
    w.U32(GetTickCount());
    DWORD status = HostCall(KV_WS_OBJ_QUEUE_POST, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return PostThreadMessageW(threadId, message, wParam, lParam);
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT flags) {
    if (msg == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!IsThreadTarget(window)) {
        return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    return TakeMessage(msg, filterMin, filterMax, (flags & PM_REMOVE) != 0, false);
}

BOOL KvAnswerEndSession(WPARAM query, BOOL consent) {
    wire::WireWriter w;
    w.U32(CurrentThreadId());
    w.U64(static_cast<uint64_t>(query));
    w.U32(consent ? 1 : 0);
    DWORD status = HostCall(KV_WS_SYS_END_SESSION_ANSWER, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, -1);
    }
    if (!IsThreadTarget(window)) {
        return Fail(ERROR_INVALID_WINDOW_HANDLE, -1);
    }
    if (!TakeMessage(msg, filterMin, filterMax, true, true)) {
        return -1;
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

}  // extern "C"
