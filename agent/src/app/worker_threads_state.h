// The main window's worker threads: what the window keeps of them. At most
// one run of each kind at a time; the window's handlers take the lock to
// look at the runs, the threads never touch this record.
#pragma once

#include <memory>
#include <mutex>

#include "window_link.h"
#include "worker_run.h"

namespace kvagent {

struct WorkerThreadsState {
    std::mutex mutex;
    std::shared_ptr<WorkerRun> bsi;
    std::shared_ptr<WorkerRun> cib;
    int nextRunId = 1;
    // Set while the window ends every thread: none starts any more.
    bool closing = false;
};

}  // namespace kvagent
