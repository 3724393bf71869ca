/*
 * Turns a time and a wide message into one day-first log line, narrowing each character to one
 * byte, and formats a message into a buffer of kLogMessageChars, falling back to the cut format on
 * failure.
 */
#include "log_line_format.h"

#include <stdarg.h>
#include <stdio.h>
#include <win32/wformat.h>

namespace kvws {

std::string FormatLogLine(const SYSTEMTIME& time, const WCHAR* message) {
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%02u/%02u/%04u %02u:%02u:%02u ", time.wDay, time.wMonth,
             time.wYear, time.wHour, time.wMinute, time.wSecond);
    std::string line(stamp);
    for (const WCHAR* c = message; c != nullptr && *c != 0; ++c) {
        line.push_back(*c <= 0xFF ? static_cast<char>(*c) : '?');
    }
    line.push_back('\n');
    return line;
}

std::u16string FormatLogMessage(const WCHAR* format, va_list args) {
    WCHAR text[kLogMessageChars];
    if (KvVFormatW(text, kLogMessageChars, format, args) < 0) {
        // substr keeps at most 511 characters, the room the 512-character buffer leaves beside its
        // terminator.
        return std::u16string(format).substr(0, kLogMessageChars - 1);
    }
    return std::u16string(text);
}

}  // namespace kvws
