// The service's log read as messages: each line without its time stamp (the
// first 20 characters) and its line end.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace kvws {

inline std::vector<std::string> LogMessages(const std::string& log) {
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        messages.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return messages;
}

// How many messages are exactly `message`.
inline int CountMessages(const std::string& log, const std::string& message) {
    int count = 0;
    for (const std::string& line : LogMessages(log)) {
        count += line == message ? 1 : 0;
    }
    return count;
}

// Whether a message begins with `start`.
inline bool AnyMessageStarts(const std::string& log, const std::string& start) {
    for (const std::string& line : LogMessages(log)) {
        if (line.compare(0, start.size(), start) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kvws
