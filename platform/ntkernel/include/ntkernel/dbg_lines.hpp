// C++ view of the captured DbgPrint lines, for the host and tests.
#pragma once

#include "nthost.h"

#include <string>
#include <vector>

namespace kvnt {

inline std::vector<std::string> DbgLines() {
    std::vector<std::string> lines;
    const ULONG count = KvHostDbgLineCount();
    for (ULONG i = 0; i < count; ++i) {
        int length = KvHostDbgLine(i, nullptr, 0);
        if (length < 0)
            break;
        std::string line(static_cast<size_t>(length) + 1, '\0');
        KvHostDbgLine(i, line.data(), line.size());
        line.resize(static_cast<size_t>(length));
        lines.push_back(std::move(line));
    }
    return lines;
}

// The lines captured since the last call, clearing the capture.
inline std::vector<std::string> TakeDbgLines() {
    std::vector<std::string> lines = DbgLines();
    KvHostDbgClear();
    return lines;
}

}  // namespace kvnt
