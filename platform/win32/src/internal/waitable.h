// Local waitable objects (unnamed events and mutexes, threads, processes) and
// the wake-up of waiting threads. All local wait state is guarded by one
// process-wide lock; a thread that waits registers a wake-up descriptor that
// every local signal writes to, and it polls that descriptor together with the
// descriptors of the processes it waits for.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "handles.h"

namespace kvw {

std::mutex& WaitLock();
// Wakes every waiting thread so that it checks its objects again. Call with
// WaitLock() held or not.
void WakeWaiters();

struct LocalWaitable : KernelObject {
    using KernelObject::KernelObject;
    // Both are called with WaitLock() held.
    virtual bool IsSignaled(DWORD thread) = 0;
    // Takes the object (an auto-reset event resets, a mutex becomes owned).
    // Returns true when the object was abandoned.
    virtual bool Acquire(DWORD thread) = 0;
    // A descriptor that becomes readable when the object may be signaled, or -1.
    virtual int PollDescriptor() { return -1; }
};

struct LocalEvent : LocalWaitable {
    LocalEvent(bool manual, bool initial)
        : LocalWaitable(Kind::Event), manualReset(manual), signaled(initial) {}
    bool IsSignaled(DWORD) override { return signaled; }
    bool Acquire(DWORD) override {
        if (!manualReset) {
            signaled = false;
        }
        return false;
    }
    bool manualReset;
    bool signaled;
};

struct LocalMutex : LocalWaitable {
    LocalMutex() : LocalWaitable(Kind::Mutex) {}
    bool IsSignaled(DWORD thread) override { return recursion == 0 || owner == thread; }
    bool Acquire(DWORD thread) override {
        if (recursion > 0 && owner == thread) {
            ++recursion;
            return false;
        }
        owner = thread;
        recursion = 1;
        bool was = abandoned;
        abandoned = false;
        NoteOwnedByThisThread();
        return was;
    }
    // Remembers the mutex so that the thread's end abandons it (with WaitLock held).
    void NoteOwnedByThisThread();
    DWORD owner = 0;
    DWORD recursion = 0;
    bool abandoned = false;
};

DWORD CurrentThreadId();
// The calling thread may own a named mutex or has a message queue at the
// host: its end is told to the host.
void NoteThreadStateAtHost();

}  // namespace kvw
