// DbgPrint: formatted with the system's narrow formatter, split into lines, kept
// in order for the host and its tests, and handed to the host's sink.
#include "internal.h"

#include <win32/wformat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards capturedLines, sink and sinkContext. Emit holds it while calling the sink, so a sink must
// not finish a DbgPrint line or call any KvHostDbg function; either would block on this
// non-recursive mutex.
std::mutex captureLock;
std::vector<std::string> capturedLines;
KV_DBGPRINT_SINK sink = nullptr;
void* sinkContext = nullptr;
// Kept per thread, so partial text from different threads never mixes: DbgPrint("a") then
// DbgPrint("b\nc") on one thread emits "ab" and keeps "c" here.
thread_local std::string pendingText;  // a line not finished yet on this thread

// The variable is read once and cached in a function static, so changing it later has no effect;
// only the exact value "1" turns echo on.
bool EchoWanted() {
    static const bool echo = [] {
        const char* value = std::getenv("KV_DBGPRINT_ECHO");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return echo;
}

void Emit(std::string line) {
    std::lock_guard<std::mutex> guard(captureLock);
    if (EchoWanted())
        std::fprintf(stderr, "%s\n", line.c_str());
    if (sink != nullptr)
        sink(line.c_str(), sinkContext);
    capturedLines.push_back(std::move(line));
}

}  // namespace

KV_BEGIN_C

ULONG DbgPrint(PCSTR format, ...) {
    char small[1024];
    std::string text;
    va_list args;
    va_start(args, format);
    // The first formatting pass consumes args, so an untouched copy is kept for a second pass in
    // case the text does not fit in small.
    va_list again;
    va_copy(again, args);
    int length = KvVFormatA(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    // KvVFormatA returns the full length needed, so a 1500-character result fails this test and is
    // formatted again into a buffer of length + 1, the extra byte for the terminator.
    if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        std::vector<char> large(static_cast<size_t>(length) + 1);
        KvVFormatA(large.data(), large.size(), format, again);
        text.assign(large.data(), static_cast<size_t>(length));
    }
    va_end(again);
    pendingText += text;
    size_t newline;
    // Only completed lines leave pendingText; text after the last newline waits for a later
    // DbgPrint on this thread.
    while ((newline = pendingText.find('\n')) != std::string::npos) {
        Emit(pendingText.substr(0, newline));
        pendingText.erase(0, newline + 1);
    }
    return STATUS_SUCCESS;
}

void KvHostSetDbgPrintSink(KV_DBGPRINT_SINK newSink, void* context) {
    std::lock_guard<std::mutex> guard(captureLock);
    sink = newSink;
    sinkContext = context;
}

ULONG KvHostDbgLineCount(void) {
    std::lock_guard<std::mutex> guard(captureLock);
    return static_cast<ULONG>(capturedLines.size());
}

int KvHostDbgLine(ULONG index, char* buffer, size_t capacity) {
    std::lock_guard<std::mutex> guard(captureLock);
    if (index >= capturedLines.size())
        return -1;
    const std::string& line = capturedLines[index];
    if (capacity > 0) {
        // Copies at most capacity - 1 bytes plus a terminator but returns the full length: a
        // 10-character line with capacity 4 yields 3 characters and returns 10, so the caller can
        // tell it was cut. Capacity 0 copies nothing.
        size_t n = line.size() < capacity - 1 ? line.size() : capacity - 1;
        std::memcpy(buffer, line.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(line.size());
}

// Drops the captured lines only; the sink and any text still pending on a thread stay.
void KvHostDbgClear(void) {
    std::lock_guard<std::mutex> guard(captureLock);
    capturedLines.clear();
}

KV_END_C
