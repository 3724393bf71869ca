// diskio.log lines: "dd/mm/yyyy hh:mm:ss [log code][code name]: text" CR LF.
#include "disk_log.h"

#include <stdarg.h>

#include <atomic>

#include <win32/wformat.h>

namespace kvprobe {

namespace {

// Shown when a line has null or empty text.
constexpr WCHAR kEmptyText[] = u" - ";
std::atomic<DiskLogSink> g_sink{nullptr};

}  // namespace

// Returns the line length without the terminator. If formatting fails or the line does not fit,
// the buffer is emptied and 0 is returned. Codes without a name are shown as "Unknown (n)".
size_t FormatDiskLogLine(char* out, size_t capacity, const SYSTEMTIME& t, UINT32 logCode,
                         UINT32 internalCode, const WCHAR* text) {
    WCHAR unknownName[32];
    const WCHAR* name = InternalCodeName(internalCode);
    if (name == nullptr) {
        KvFormatW(unknownName, 32, u"Unknown (%u)", internalCode);
        name = unknownName;
    }
    if (text == nullptr || text[0] == 0) {
        text = kEmptyText;
    }
    int length = KvFormatA(out, capacity, "%02d/%02d/%04d %02d:%02d:%02d [%u][%S]: %S\r\n", t.wDay,
                           t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, logCode, name, text);
    if (length < 0 || static_cast<size_t>(length) >= capacity) {
        if (capacity > 0) {
            out[0] = 0;
        }
        return 0;
    }
    return static_cast<size_t>(length);
}

// Swaps the sink atomically and returns the one it replaced; null disables logging.
DiskLogSink SetDiskLogSink(DiskLogSink sink) {
    return g_sink.exchange(sink);
}

// With no sink nothing is formatted. A null or empty format passes an empty text to the sink.
void WriteDiskLog(UINT32 logCode, UINT32 internalCode, const WCHAR* format, ...) {
    DiskLogSink sink = g_sink.load();
    if (sink == nullptr) {
        return;
    }
    WCHAR text[kDiskLogTextUnits] = {0};
    if (format != nullptr && format[0] != 0) {
        va_list args;
        va_start(args, format);
        KvVFormatW(text, kDiskLogTextUnits, format, args);
        va_end(args);
    }
    sink(logCode, internalCode, text);
}

}  // namespace kvprobe
