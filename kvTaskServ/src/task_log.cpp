/*
 * Formats each message and appends it to the log file while holding one process-wide mutex. The
 * file is opened and closed for every entry in shared mode, so other processes can read or write
 * it between and during entries.
 */
#include "task_log.h"

#include "task_paths.h"

#include <win32/crt.h>
#include <win32/time.h>
#include <win32/windows.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kvts {

namespace {

// Serialises the entries of every thread: two entries never interleave.
std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

std::string Format(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    // A va_list can be read only once, so a first pass on a copy with a null buffer measures the
    // length. For example, "n=%d" with 5 measures 3.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty or failed format gives an empty message, and the entry is still written.
    if (length <= 0) {
        return {};
    }
    // One extra byte holds vsnprintf's terminator, which the resize then drops.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

void WriteTaskLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string message = Format(format, arguments);
    va_end(arguments);

    std::lock_guard<std::mutex> hold(LogLock());
    SYSTEMTIME now{};
    GetLocalTime(&now);
    FILE* log = _fsopen(TaskLogPath().c_str(), "ab", _SH_DENYNO);
    if (log == nullptr) {
        return;
    }
    std::fprintf(log, "%02d/%02d/%04d, %02d:%02d:%02d\r\n    %s\r\n", now.wMonth, now.wDay,
                 now.wYear, now.wHour, now.wMinute, now.wSecond, message.c_str());
    std::fclose(log);
}

}  // namespace kvts
