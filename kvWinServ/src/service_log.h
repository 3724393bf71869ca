// The service's log writers.
//
// LogLine is the writer of the running service: every thread calls it without a
// lock; each line opens kvWinServ.log, appends itself and closes the file, and,
// when the operator placed allow.winevt, is mirrored into the event log.
// ConsoleLog is the writer of the command-line functions, which run in a process
// where the service's settings were never made: it finds the log itself and
// falls back to standard output.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvws {

// Lines of level 1 (progress) and 2 (every block) are written only when the
// log level (KVW_DBG_LOG) is at least that high.
enum LogDetail : DWORD { kLogAlways = 0, kLogProgress = 1, kLogBlocks = 2 };

constexpr ULONGLONG kLogRotateAbove = 1048576;
constexpr const char16_t* kProgramVersion = u"2.3.7.0";
constexpr const char16_t* kLogFileName = u"kvWinServ.log";
constexpr const char16_t* kOldLogFileName = u"kvWinServ.old";

// What the writers need from the system, replaceable for tests.
struct LogHooks {
    void (*localTime)(SYSTEMTIME* time);                    // the machine's local time
    void (*mirror)(HANDLE eventLog, const WCHAR* message);  // one event-log entry
};
void SetLogHooks(const LogHooks& hooks);

// The service log's settings, made at start-up.
void SetLogPaths(const WCHAR* logPath, const WCHAR* oldLogPath);
void SetLogLevel(DWORD level);
DWORD GetLogLevel();
// The mirror writes only while it is on and the handle is set (neither none nor 0).
void SetLogMirror(bool on, HANDLE eventLog);
// Clears every setting (the service stopped).
void ResetLog();

// One line at level 0, formatted with the system's format rules.
void LogLine(const WCHAR* format, ...);
// One line of the given level.
void LogDetailLine(DWORD level, const WCHAR* format, ...);
// The message as it stands (no formatting).
void LogText(const WCHAR* message);

// Rotates the log once at start-up and writes its header line(s).
void RotateLog();

// The command-line writer: appends to logPath (null when it could not be
// built), else, or when the file cannot be opened, writes to standard output.
void ConsoleLogTo(const WCHAR* logPath, const WCHAR* message);

}  // namespace kvws
