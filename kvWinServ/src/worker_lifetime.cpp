/*
 * Counts running workers under a mutex and lets the exit wait on a condition variable until the
 * count drops to zero or the bound passes.
 */
#include "worker_lifetime.h"

#include <condition_variable>
#include <mutex>

namespace kvws {

namespace {

struct Lifetimes {
    std::mutex lock;
    std::condition_variable changed;
    unsigned running = 0;
};

// Never destroyed: workers may return while the process exits.
Lifetimes& Workers() {
    static Lifetimes* workers = new Lifetimes;
    return *workers;
}

}  // namespace

void CountWorkerStart() {
    std::lock_guard<std::mutex> guard(Workers().lock);
    ++Workers().running;
}

void CountWorkerEnd() {
    Lifetimes& workers = Workers();
    {
        std::lock_guard<std::mutex> guard(workers.lock);
        --workers.running;
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    workers.changed.notify_all();
}

bool WaitForWorkersToReturn(std::chrono::milliseconds bound) {
    Lifetimes& workers = Workers();
    std::unique_lock<std::mutex> guard(workers.lock);
    // The predicate is rechecked after every wakeup; false means the bound passed with workers
    // still counted.
    return workers.changed.wait_for(guard, bound, [&] { return workers.running == 0; });
}

}  // namespace kvws
