#include "pipe_read.h"

#include <win32/process.h>
#include <win32/file.h>
#include <win32/sync.h>
#include <win32/time.h>

namespace kvnet {
namespace {

constexpr DWORD kPollMs = 5;

}  // namespace

ReadEnd ReadUntil(HANDLE readHandle, DWORD timeoutMs, bool stopAtLineFeed, size_t limit,
                  std::string& text) {
    const ULONGLONG start = GetTickCount64();
    char buffer[4096];
    for (;;) {
        if (text.size() >= limit) {
            text.resize(limit);
            return ReadEnd::Stopped;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(readHandle, nullptr, 0, nullptr, &available, nullptr)) {
            return ReadEnd::EndOfFile;  // broken pipe: every writer is gone
        }
        if (available == 0) {
            if (GetTickCount64() - start >= timeoutMs) {
                return ReadEnd::Deadline;
            }
            Sleep(kPollMs);
            continue;
        }
        size_t room = limit - text.size();
        DWORD wanted = static_cast<DWORD>(available < sizeof buffer ? available : sizeof buffer);
        if (wanted > room) {
            wanted = static_cast<DWORD>(room);
        }
        DWORD got = 0;
        if (!ReadFile(readHandle, buffer, wanted, &got, nullptr) || got == 0) {
            return ReadEnd::EndOfFile;
        }
        for (DWORD i = 0; i < got; ++i) {
            if (stopAtLineFeed && buffer[i] == '\n') {
                text.append(buffer, i + 1);
                return ReadEnd::Stopped;
            }
        }
        text.append(buffer, got);
    }
}

ReadEnd Drain(HANDLE readHandle, DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        ULONGLONG spent = GetTickCount64() - start;
        if (spent >= timeoutMs) {
            return ReadEnd::Deadline;
        }
        std::string discarded;
        ReadEnd end =
            ReadUntil(readHandle, static_cast<DWORD>(timeoutMs - spent), false, 65536, discarded);
        if (end != ReadEnd::Stopped) {
            return end;
        }
    }
}

}  // namespace kvnet
