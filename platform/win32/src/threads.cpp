// Threads of this process.
#include <sys/syscall.h>
#include <unistd.h>
#include <win32/sync.h>

#include <thread>

#include "internal/process_object.h"

namespace kvw {

DWORD CurrentThreadId() {
    thread_local DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

namespace {

// The object of a thread this layer did not start, made when a real handle to
// it is asked for (DuplicateHandle of GetCurrentThread()); it is signaled when
// the thread ends.
struct CurrentThreadHolder {
    ~CurrentThreadHolder() {
        if (object) {
            {
                std::lock_guard<std::mutex> lock(WaitLock());
                if (!object->ended) {
                    object->ended = true;
                    object->exitCode = 0;
                }
            }
            WakeWaiters();
        }
    }
    std::shared_ptr<ThreadObject> object;
};

CurrentThreadHolder& Holder() {
    thread_local CurrentThreadHolder holder;
    return holder;
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() {
    CurrentThreadHolder& holder = Holder();
    if (!holder.object) {
        holder.object = std::make_shared<ThreadObject>();
        holder.object->threadId = CurrentThreadId();
    }
    return holder.object;
}

}  // namespace kvw

using namespace kvw;

extern "C" {

DWORD GetCurrentThreadId(void) {
    return CurrentThreadId();
}

HANDLE GetCurrentThread(void) {
    return CurrentThreadPseudoHandle();
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
    if (start == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    auto object = std::make_shared<ThreadObject>();
    object->suspended = (flags & CREATE_SUSPENDED) != 0;
    try {
        std::thread([object, start, parameter] {
            {
                std::unique_lock<std::mutex> lock(WaitLock());
                object->threadId = CurrentThreadId();
                object->changed.notify_all();
                object->changed.wait(lock, [&] { return !object->suspended; });
            }
            // A real handle this thread makes of itself names the same object.
            Holder().object = object;
            DWORD code = start(parameter);
            {
                std::lock_guard<std::mutex> lock(WaitLock());
                if (!object->ended) {  // not already ended by TerminateThread
                    object->ended = true;
                    object->exitCode = code;
                }
            }
            WakeWaiters();
        }).detach();
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    }
    DWORD id;
    {
        std::unique_lock<std::mutex> lock(WaitLock());
        object->changed.wait(lock, [&] { return object->threadId != 0; });
        id = object->threadId;
    }
    if (threadId != nullptr) {
        *threadId = id;
    }
    return InsertHandle(object, 0x1FFFFF, security != nullptr && security->bInheritHandle);
}

DWORD ResumeThread(HANDLE thread) {
    auto object = LookupAs<ThreadObject>(thread, Kind::Thread);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    DWORD previous = object->suspended ? 1 : 0;
    object->suspended = false;
    object->changed.notify_all();
    return previous;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto object = LookupAs<ThreadObject>(thread, Kind::Thread);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        if (!object->ended) {
            // The thread itself cannot be stopped safely here; it is abandoned:
            // it counts as ended with this code, and its own end changes nothing.
            object->ended = true;
            object->exitCode = exitCode;
        }
    }
    WakeWaiters();
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto object = LookupAs<ThreadObject>(thread, Kind::Thread);
    if (!object || exitCode == nullptr) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    *exitCode = object->exitCode;
    return TRUE;
}

}  // extern "C"
