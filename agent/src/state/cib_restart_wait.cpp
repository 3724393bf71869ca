/*
 * The start time is taken before stopCib runs, so a stop that waits 20 s leaves about 39 s of
 * polling after the 1 s settle.
 */
#include "cib_restart_wait.h"

namespace kvagent {

bool RestartCibWhenEnded(const CibRestartSteps& steps) {
    const std::uint64_t stopped = steps.machineMs();
    steps.stopCib();
    steps.sleepMachineMs(kCibSettleMs);
    for (;;) {
        if (!steps.cibAlive()) {
            steps.startCib();
            steps.yield();
            return true;
        }
        if (steps.machineMs() - stopped >= kCibRestartLimitMs) {
            return false;
        }
        steps.sleepMachineMs(kCibPollMs);
        steps.yield();
    }
}

}  // namespace kvagent
