#include "worker_stop.h"

namespace kvagent {

void StopWorkerThreads() {
    // The heartbeat, backup and protection threads hook in here when they
    // come: each is told to end, then waited for with a bound.
}

}  // namespace kvagent
