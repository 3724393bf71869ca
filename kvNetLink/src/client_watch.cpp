#include "client_watch.h"

#include <win32/process.h>
#include <win32/time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kvnet {
namespace {

// How often a watch looks at the machine clock while a deadline is set.
constexpr std::chrono::milliseconds kDeadlineLook(100);

// One lock and one condition for every watch: a new deadline wakes them all.
std::mutex gWatchLock;
std::condition_variable gWatchWake;
bool gDeadlineSet = false;
ULONGLONG gDeadline = 0;  // GetTickCount64 of the machine clock

// The calling thread's own deadline (SetThreadAnswerDeadline).
thread_local bool tOwnDeadlineSet = false;
thread_local ULONGLONG tOwnDeadline = 0;

}  // namespace

void SetAnswerDeadline(DWORD withinMs) {
    {
        std::lock_guard<std::mutex> guard(gWatchLock);
        gDeadlineSet = withinMs != INFINITE;
        gDeadline = GetTickCount64() + (gDeadlineSet ? withinMs : 0);
    }
    gWatchWake.notify_all();
}

void SetThreadAnswerDeadline(DWORD withinMs) {
    tOwnDeadlineSet = withinMs != INFINITE;
    tOwnDeadline = GetTickCount64() + (tOwnDeadlineSet ? withinMs : 0);
}

ClientWatch::ClientWatch(HANDLE process, std::chrono::milliseconds bound)
    : ownDeadlineSet_(tOwnDeadlineSet), ownDeadline_(tOwnDeadline) {
    try {
        thread_ = std::thread([this, process, bound] { Watch(process, bound); });
    } catch (...) {
        // No thread to spare: the reads go unbounded, as they would with no watch.
    }
}

ClientWatch::~ClientWatch() {
    {
        std::lock_guard<std::mutex> guard(gWatchLock);
        done_ = true;
    }
    gWatchWake.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ClientWatch::Fired() {
    std::lock_guard<std::mutex> guard(gWatchLock);
    return fired_;
}

// Under gWatchLock.
bool ClientWatch::DeadlinePassed() const {
    if (ownDeadlineSet_) {
        return GetTickCount64() >= ownDeadline_;
    }
    return gDeadlineSet && GetTickCount64() >= gDeadline;
}

void ClientWatch::Watch(HANDLE process, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + bound;
    std::unique_lock<std::mutex> guard(gWatchLock);
    for (;;) {
        if (done_) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= end || DeadlinePassed()) {
            break;
        }
        const Clock::duration left = end - now;
        const bool deadlineSet = ownDeadlineSet_ || gDeadlineSet;
        gWatchWake.wait_for(guard,
                            deadlineSet ? std::min<Clock::duration>(left, kDeadlineLook) : left);
    }
    fired_ = true;
    TerminateProcess(process, 1);
}

}  // namespace kvnet
