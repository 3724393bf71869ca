// Reading the SSH client's output without ever blocking past a deadline: the
// pipe is asked what it holds before each read, so a client that neither
// writes nor ends cannot hold the caller.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvnet {

enum class ReadEnd {
    EndOfFile,  // the client closed its output (ended)
    Stopped,    // the stop condition was met
    Deadline,   // the time ran out first
};

// Reads into text until end of file, a line feed (when stopAtLineFeed), limit
// bytes, or timeoutMs of the machine clock. Bytes after a line feed are dropped.
ReadEnd ReadUntil(HANDLE readHandle, DWORD timeoutMs, bool stopAtLineFeed, size_t limit,
                  std::string& text);

// Reads and discards the client's output until end of file or the time-out.
ReadEnd Drain(HANDLE readHandle, DWORD timeoutMs);

}  // namespace kvnet
