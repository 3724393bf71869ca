/*
 * Implements the service log around one process-wide LogSettings holding the paths, the level, the
 * mirror switch, the event-log handle and replaceable hooks. Every writer formats the message,
 * stamps it with the hook's local time and appends the line to the log file. When the mirror is on
 * and both a mirror hook and a usable handle are set, the unstamped message also goes to the event
 * log. Level, mirror and handle are atomics because every thread reads them; paths and hooks are
 * set only before the threads start.
 */
#include "service_log.h"

#include "log_file.h"
#include "log_line_format.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

namespace kvws {

namespace {

// The local time of the run time, used until the service installs the machine's.
void RuntimeLocalTime(SYSTEMTIME* out) {
    time_t now = time(nullptr);
    struct tm parts;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets below. Milliseconds stay 0,
    // because time() has one-second resolution.
    localtime_r(&now, &parts);
    *out = SYSTEMTIME{};
    out->wYear = static_cast<WORD>(parts.tm_year + 1900);
    out->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    out->wDay = static_cast<WORD>(parts.tm_mday);
    out->wHour = static_cast<WORD>(parts.tm_hour);
    out->wMinute = static_cast<WORD>(parts.tm_min);
    out->wSecond = static_cast<WORD>(parts.tm_sec);
}

// Settings are made before the threads start and cleared after they end; the
// level and the mirror are read by every thread.
struct LogSettings {
    LogHooks hooks{RuntimeLocalTime, nullptr};
    std::u16string path;
    std::u16string oldPath;
    std::atomic<DWORD> level{0};
    std::atomic<bool> mirrorOn{false};
    std::atomic<HANDLE> eventLog{INVALID_HANDLE_VALUE};
};

LogSettings& Settings() {
    // Built on first use, so any module may log before or after static initialisation of this
    // file.
    static LogSettings settings;
    return settings;
}

std::string StampedLine(const WCHAR* message) {
    SYSTEMTIME now{};
    Settings().hooks.localTime(&now);
    return FormatLogLine(now, message);
}

void WriteServiceLine(const WCHAR* message) {
    LogSettings& settings = Settings();
    AppendToFile(settings.path.c_str(), StampedLine(message));
    // Loaded once, so the check and the call below use the same handle even if SetLogMirror runs
    // concurrently.
    HANDLE eventLog = settings.eventLog.load();
    if (settings.mirrorOn.load() && settings.hooks.mirror != nullptr &&
        eventLog != INVALID_HANDLE_VALUE && eventLog != nullptr) {
        settings.hooks.mirror(eventLog, message);
    }
}

}  // namespace

void SetLogHooks(const LogHooks& hooks) {
    // A null localTime falls back to the run time's clock, so StampedLine never calls null. A null
    // mirror is allowed, because WriteServiceLine checks for it.
    Settings().hooks.localTime = hooks.localTime != nullptr ? hooks.localTime : RuntimeLocalTime;
    Settings().hooks.mirror = hooks.mirror;
}

void SetLogPaths(const WCHAR* logPath, const WCHAR* oldLogPath) {
    Settings().path = logPath != nullptr ? logPath : u"";
    Settings().oldPath = oldLogPath != nullptr ? oldLogPath : u"";
}

void SetLogLevel(DWORD level) {
    Settings().level = level;
}

DWORD GetLogLevel() {
    return Settings().level.load();
}

void SetLogMirror(bool on, HANDLE eventLog) {
    // The handle is stored before the switch is turned on.
    Settings().eventLog = eventLog;
    Settings().mirrorOn = on;
}

void ResetLog() {
    SetLogMirror(false, INVALID_HANDLE_VALUE);
    SetLogLevel(0);
}

void LogLine(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string message = FormatLogMessage(format, args);
    va_end(args);
    WriteServiceLine(message.c_str());
}

void LogDetailLine(DWORD level, const WCHAR* format, ...) {
    // Level-0 lines always pass. For example, at log level 1, lines of level 1 are written and
    // lines of level 2 are dropped.
    if (level > GetLogLevel()) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::u16string message = FormatLogMessage(format, args);
    va_end(args);
    WriteServiceLine(message.c_str());
}

void LogText(const WCHAR* message) {
    WriteServiceLine(message);
}

void RotateLog() {
    LogSettings& settings = Settings();
    bool rotated =
        RotateWhenLarger(settings.path.c_str(), settings.oldPath.c_str(), kLogRotateAbove);
    // The version header is written on every start. The rotation line follows only when
    // RotateWhenLarger reports that it moved the file.
    LogLine(u"---- %s --------------------------", kProgramVersion);
    if (rotated) {
        LogLine(u"Logfile Rotated");
    }
}

void ConsoleLogTo(const WCHAR* logPath, const WCHAR* message) {
    std::string line = StampedLine(message);
    // The same stamped line goes to standard output when there is no path or the append fails.
    if (logPath == nullptr || !AppendToFile(logPath, line)) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }
}

}  // namespace kvws
