// Watching what child processes leave behind, for tests that start service
// programs and other children: a file read whole, and a poll that waits until
// a condition holds (the wait is bounded by a count of polls, not by a time).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace kv::testing {

// The whole text of a file; empty when it cannot be read (yet).
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often WaitFor looks before it gives up, 5 ms apart.
inline constexpr int kDefaultPolls = 2000;

// Looks at the condition until it holds (true) or `polls` looks 5 ms apart
// have been used up (false). A wait that goes on looks less often, up to every
// 20 ms: a condition that asks a program or the X server costs processor time
// at every look. A longer pause uses up the looks that the 5 ms pauses would
// have made meanwhile, each of them as long as this look took, so the bound
// stays what `polls` looks 5 ms apart take on this machine at this load.
template <typename Condition>
bool WaitFor(Condition condition, int polls = kDefaultPolls) {
    using Clock = std::chrono::steady_clock;
    constexpr Clock::duration kShortPause = std::chrono::milliseconds(5);
    constexpr Clock::duration kLongPause = std::chrono::milliseconds(20);
    Clock::duration pause = kShortPause;
    double used = 0;
    while (used < polls) {
        const Clock::time_point start = Clock::now();
        if (condition()) {
            return true;
        }
        const Clock::duration look = Clock::now() - start;
        usleep(static_cast<useconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(pause).count()));
        used += std::chrono::duration<double>(look + pause) /
                std::chrono::duration<double>(look + kShortPause);
        pause = std::min(pause * 2, kLongPause);
    }
    return false;
}

}  // namespace kv::testing
