// Watching what child processes leave behind, for tests that start service
// programs and other children: a file read whole, and a poll that waits until
// a condition holds (the wait is bounded by a count of polls, not measured).
#pragma once

#include <unistd.h>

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

// Looks at the condition up to `polls` times, 5 ms apart; true as soon as it holds.
template <typename Condition>
bool WaitFor(Condition condition, int polls = kDefaultPolls) {
    for (int i = 0; i < polls; ++i) {
        if (condition()) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

}  // namespace kv::testing
