// Pausing and resuming protection restart ThreadCIB so that its display
// follows: after the stop, the old thread must have ended before a new one
// starts, and the wait is bounded so that a thread that never ends leaves
// the agent usable.
#pragma once

#include <cstdint>
#include <functional>

namespace kvagent {

// What the wait needs of the window, each on the GUI thread.
struct CibRestartSteps {
    // Asks ThreadCIB to end (waiting for it where it can).
    std::function<void()> stopCib;
    // ThreadCIB still runs.
    std::function<bool()> cibAlive;
    // Starts one new ThreadCIB.
    std::function<void()> startCib;
    // The machine clock: its milliseconds, and a sleep on it.
    std::function<std::uint64_t()> machineMs;
    std::function<void(std::uint32_t)> sleepMachineMs;
    // Lets the application handle its pending events.
    std::function<void()> yield;
};

inline constexpr std::uint32_t kCibSettleMs = 1000;
inline constexpr std::uint32_t kCibPollMs = 3000;
inline constexpr std::uint64_t kCibRestartLimitMs = 60000;

// Stops ThreadCIB, sleeps 1 s, then looks every 3 s whether it ended,
// letting events through after each look; starts one ThreadCIB once it has.
// False, with none started, when it still ran 60 s (machine time) after the
// stop began, the stop's own wait included.
bool RestartCibWhenEnded(const CibRestartSteps& steps);

}  // namespace kvagent
