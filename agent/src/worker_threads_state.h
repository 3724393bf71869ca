// The main window's worker threads: what the window keeps of them. At most
// one run of each kind at a time; the window's handlers take the lock to
// look at the runs, the threads never touch this record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "window_link.h"
#include "worker_run.h"

namespace kvagent {

// The start-up probe's body, run on its own thread: it posts the service's
// answer (or its silence) through the link, and ends early when the run is
// asked to stop.
using HeartBeatBody = std::function<void(const WindowLinkPtr& link, WorkerRun& run)>;

struct WorkerThreadsState {
    std::mutex mutex;
    std::shared_ptr<WorkerRun> bsi;
    std::shared_ptr<WorkerRun> cib;
    std::shared_ptr<WorkerRun> heartBeat;
    int nextRunId = 1;
    // Set while the window ends every thread: none starts any more.
    bool closing = false;
    // What the heartbeat thread runs (given by the start-up check).
    HeartBeatBody heartBeatBody;
};

}  // namespace kvagent
