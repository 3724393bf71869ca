/*
 * Reads the SSH client's output pipe with blocking ReadFile calls. It either collects bytes up to
 * a limit or a line feed, or discards everything until the pipe ends.
 */
#include "pipe_read.h"

#include <win32/file.h>

namespace kvnet {

ReadEnd ReadUntil(HANDLE readHandle, bool stopAtLineFeed, size_t limit, std::string& text) {
    char buffer[4096];
    for (;;) {
        // Text that already holds limit bytes or more on entry is cut to limit and returned as
        // stopped, without any read.
        if (text.size() >= limit) {
            text.resize(limit);
            return ReadEnd::Stopped;
        }
        const size_t room = limit - text.size();
        // Each read asks for at most the remaining room, so appends never take text past limit.
        const DWORD wanted = static_cast<DWORD>(room < sizeof buffer ? room : sizeof buffer);
        DWORD got = 0;
        // Returns as soon as the client has written something, or when every
        // writer is gone (a broken pipe).
        if (!ReadFile(readHandle, buffer, wanted, &got, nullptr) || got == 0) {
            return ReadEnd::EndOfFile;
        }
        for (DWORD i = 0; i < got; ++i) {
            // Bytes after the line feed in this read are dropped: a read of "ok\nxy" leaves
            // "ok\n".
            if (stopAtLineFeed && buffer[i] == '\n') {
                text.append(buffer, i + 1);
                return ReadEnd::Stopped;
            }
        }
        text.append(buffer, got);
    }
}

void ReadToEnd(HANDLE readHandle) {
    char buffer[16384];
    DWORD got = 0;
    // A failed read and a zero-byte read both end the loop.
    while (ReadFile(readHandle, buffer, sizeof buffer, &got, nullptr) && got != 0) {
    }
}

}  // namespace kvnet
