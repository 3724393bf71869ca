// _beginthread: a thread of the layer whose handle the thread closes itself
// when its start routine returns, as the Windows run time does.
#include <errno.h>
#include <win32/windows.h>

#include <new>

namespace {

struct ThreadStart {
    void (*start)(void*);
    void* argument;
    HANDLE self;
};

DWORD WINAPI RunThread(LPVOID parameter) {
    auto* s = static_cast<ThreadStart*>(parameter);
    s->start(s->argument);
    CloseHandle(s->self);
    delete s;
    return 0;
}

}  // namespace

extern "C" {

uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* argument) {
    if (start == nullptr) {
        errno = EINVAL;
        return static_cast<uintptr_t>(-1);
    }
    auto* s = new (std::nothrow) ThreadStart{start, argument, nullptr};
    if (s == nullptr) {
        errno = EAGAIN;
        return static_cast<uintptr_t>(-1);
    }
    // Suspended until the thread's record holds the handle it closes.
    HANDLE thread = CreateThread(nullptr, stackSize, RunThread, s, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        delete s;
        errno = EAGAIN;
        return static_cast<uintptr_t>(-1);
    }
    s->self = thread;
    ResumeThread(thread);
    return reinterpret_cast<uintptr_t>(thread);
}

}  // extern "C"
