// Processes and threads as waitable objects.
#pragma once

#include <sys/types.h>

#include <condition_variable>

#include "waitable.h"

namespace kvw {

// A process, watched through its pidfd (readable once it has ended). A child
// of this process is reaped when it is first seen ended, which gives its exit
// code.
struct ProcessObject : LocalWaitable {
    ProcessObject(pid_t p, int pidFd, bool isChild)
        : LocalWaitable(Kind::Process), pid(p), pidfd(pidFd), child(isChild) {}
    ~ProcessObject() override;
    bool IsSignaled(DWORD) override;
    bool Acquire(DWORD) override { return false; }
    int PollDescriptor() override { return pidfd; }

    const pid_t pid;
    const int pidfd;
    const bool child;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    bool terminateRequested = false;
    DWORD terminateCode = 0;
};

struct ThreadObject : LocalWaitable {
    ThreadObject() : LocalWaitable(Kind::Thread) {}
    bool IsSignaled(DWORD) override { return ended; }
    bool Acquire(DWORD) override { return false; }

    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD threadId = 0;
    bool suspended = false;
    std::condition_variable changed;  // used with WaitLock()
};

// The object of the calling thread (for a real handle of GetCurrentThread()).
std::shared_ptr<KernelObject> CurrentThreadObject();
// The object of this process (for a real handle of GetCurrentProcess()).
std::shared_ptr<KernelObject> CurrentProcessObject();

}  // namespace kvw
