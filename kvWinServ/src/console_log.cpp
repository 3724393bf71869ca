/*
 * Formats a printf-style line and appends it to the log file in the data folder. It also installs
 * the hooks that give the shared log writers local time and an event-log mirror.
 */
#include "console_log.h"

#include "log_line_format.h"
#include "service_log.h"

#include <kvNetLink.h>
#include <stdarg.h>
#include <win32/windows.h>

namespace kvws {

namespace {

void MachineLocalTime(SYSTEMTIME* time) {
    GetLocalTime(time);
}

void MirrorToEventLog(HANDLE eventLog, const WCHAR* message) {
    ZQNET_WinEvtLogMsg(eventLog, 0, message);
}

}  // namespace

void InstallSystemLogHooks() {
    SetLogHooks({MachineLocalTime, MirrorToEventLog});
}

void ConsoleLog(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string message = FormatLogMessage(format, args);
    va_end(args);
    WCHAR path[MAX_PATH * 2] = {};
    // With no data folder, or when PathAppendW fails, ConsoleLogTo gets nullptr.
    bool found = ZQNET_getappdata(u"Korvane", path) == ZQNET_SUCCESS &&
                 PathAppendW(path, kLogFileName) != FALSE;
    ConsoleLogTo(found ? path : nullptr, message.c_str());
}

}  // namespace kvws
