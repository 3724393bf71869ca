// Reading the SSH client's output. Every read blocks until the client writes
// or ends: only the client holds the other end of the pipe, so its exit ends
// the read. Nothing here keeps time; a bound on a client that hangs belongs to
// the caller, which ends the client (see client_watch.h).
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvnet {

enum class ReadEnd {
    EndOfFile,  // the client closed its output (ended)
    Stopped,    // the stop condition was met
};

// Reads into text until end of file, a line feed (when stopAtLineFeed) or limit
// bytes. Bytes after a line feed are dropped.
ReadEnd ReadUntil(HANDLE readHandle, bool stopAtLineFeed, size_t limit, std::string& text);

// Reads and discards the client's output until end of file.
void ReadToEnd(HANDLE readHandle);

}  // namespace kvnet
