/*
 * Carries one worker run's state between the worker thread and the GUI thread. A manual-reset
 * event and an atomic flag carry the stop request, and a mutex with a condition variable carries
 * the end. The same mutex guards the copy of the published rows. The worker sleeps in WaitForStop
 * and calls MarkEnded last; the GUI thread calls RequestStop, then WaitRunEnded, which polls
 * WaitEnded between dispatches.
 */
#include "worker_run.h"

#include <win32/base.h>
#include <win32/sync.h>
#include <wxwin/machine_time.h>

#include <chrono>

namespace kvagent {

// The event is manual-reset and starts unset, so once set it stays set and every later WaitForStop
// returns at once; each use checks the handle in case creation failed.
WorkerRun::WorkerRun(int id) : id_(id), stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WorkerRun::~WorkerRun() {
    if (stopEvent_ != nullptr && stopEvent_ != INVALID_HANDLE_VALUE) {
        CloseHandle(stopEvent_);
    }
}

void WorkerRun::RequestStop() {
    // exchange lets only the first caller go on to set the event; the flag is already true before
    // the event wakes anyone.
    if (stopRequested_.exchange(true)) {
        return;
    }
    if (stopEvent_ != nullptr && stopEvent_ != INVALID_HANDLE_VALUE) {
        SetEvent(stopEvent_);
    }
}

bool WorkerRun::WaitForStop(std::uint32_t machineMs) {
    if (StopRequested()) {
        return true;
    }
    if (stopEvent_ != nullptr && stopEvent_ != INVALID_HANDLE_VALUE) {
        // The wait's own result is ignored: the flag read afterwards decides, so a timeout and a
        // wake-up both end in StopRequested.
        WaitForSingleObject(stopEvent_, machineMs);
    } else {
        // Without an event the sleep comes in short steps, each looking at
        // the request.
        const std::uint64_t due = kv::wxwin::MachineMs() + machineMs;
        // For 100 ms the loop looks about five times, so a stop is seen within about 20 ms.
        while (!StopRequested() && kv::wxwin::MachineMs() < due) {
            kv::wxwin::SleepMachineMs(20);
        }
    }
    return StopRequested();
}

void WorkerRun::MarkEnded() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    endedSignal_.notify_all();
}

bool WorkerRun::WaitEnded(std::uint32_t realMs) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the mutex that MarkEnded holds while setting ended_, so a
    // notify between the check and the wait is not lost; an earlier end returns true at once.
    return endedSignal_.wait_for(lock, std::chrono::milliseconds(realMs),
                                 [this] { return ended_.load(); });
}

void WorkerRun::PublishRows(const WorkerRows& rows) {
    std::lock_guard lock(mutex_);
    rows_ = rows;
}

WorkerRows WorkerRun::PublishedRows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

bool WorkerRun::TakeUngracefulFlag() {
    std::lock_guard lock(mutex_);
    // Test and clear happen under one lock, so of two callers only one sees the flag set; a later
    // PublishRows brings back whatever the thread read.
    if (rows_.state.ungrace == 0) {
        return false;
    }
    rows_.state.ungrace = 0;
    return true;
}

bool WaitRunEnded(WorkerRun& run, std::uint32_t machineMs, const std::function<void()>& dispatch) {
    const std::uint64_t start = kv::wxwin::MachineMs();
    // Waits in 10 ms real slices and dispatches between them, while the budget counts machine
    // time: with 3000 it gives up after the first slice that ends 3000 machine ms or more after
    // the start.
    while (!run.WaitEnded(10)) {
        if (dispatch) {
            dispatch();
        }
        if (kv::wxwin::MachineMs() - start >= machineMs) {
            // Ended is read once more, so an end during the last dispatch still counts.
            return run.Ended();
        }
    }
    return true;
}

}  // namespace kvagent
