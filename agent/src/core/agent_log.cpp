#include "agent_log.h"

#include <fcntl.h>
#include <kvNetLink.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/time.h>

#include <mutex>
#include <string>

#include "text_helpers.h"

namespace kvagent {
namespace {

std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& FailureNotifier() {
    static std::function<void()> notifier;
    return notifier;
}

HANDLE& EventSource() {
    static HANDLE source = INVALID_HANDLE_VALUE;
    return source;
}

// The C library's ctime form without its line break, on the machine clock:
// "Fri Feb 22 14:05:09 2013".
std::string CtimeNow() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[64];
    snprintf(text, sizeof text, "%s %s %2u %02u:%02u:%02u %u", kDays[now.wDayOfWeek % 7],
             MonthAbbrev(now.wMonth - 1).utf8_str().data(), now.wDay, now.wHour, now.wMinute,
             now.wSecond, now.wYear);
    return text;
}

// Copies the open log into kvagent.old through a fresh temporary file renamed
// into place, so the old copy is either the previous one or the whole new one.
bool CopyLogToOld(int in) {
    std::string temporary = std::string(kOldLogFileName) + ".new";
    unlink(temporary.c_str());
    int out = KvOpenPlainFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0) {
        return false;
    }
    bool copied = lseek(in, 0, SEEK_SET) == 0;
    char block[65536];
    while (copied) {
        ssize_t got = read(in, block, sizeof block);
        if (got == 0) {
            break;
        }
        if (got < 0 || !KvWriteAll(out, block, static_cast<size_t>(got))) {
            copied = false;
        }
    }
    copied = close(out) == 0 && copied;
    if (copied && rename(temporary.c_str(), kOldLogFileName) == 0) {
        return true;
    }
    unlink(temporary.c_str());
    return false;
}

}  // namespace

void SetLogFailureNotifier(std::function<void()> notifier) {
    std::lock_guard<std::mutex> lock(LogMutex());
    FailureNotifier() = std::move(notifier);
}

void SetLogEventSource(HANDLE source) {
    std::lock_guard<std::mutex> lock(LogMutex());
    EventSource() = source;
}

bool WriteAgentLog(const wxString& message) {
    std::function<void()> notifier;
    HANDLE eventSource = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> lock(LogMutex());
        eventSource = EventSource();
        // Every account's agent writes here: a name that is not the log
        // itself (a link, a file with other names) is never written through.
        int file = KvOpenPlainFile(kLogFileName, O_WRONLY | O_APPEND | O_CREAT, 0666);
        if (file < 0) {
            notifier = FailureNotifier();
        } else {
            std::string line = CtimeNow() + " - " + message.utf8_string() + "\r\n";
            KvWriteAll(file, line.data(), line.size());
            close(file);
        }
    }
    if (notifier) {
        notifier();
        return false;
    }
    if (eventSource != INVALID_HANDLE_VALUE && eventSource != nullptr) {
        WideBuffer buffer{};
        ToWideBuffer(message, buffer);
        ZQNET_WinEvtLogMsg(eventSource, 1, buffer);
    }
    return true;
}

void RotateAgentLog() {
    {
        std::lock_guard<std::mutex> lock(LogMutex());
        // The log is measured, copied and emptied through one open of the
        // file itself, never of what a link in its place leads to.
        int log = KvOpenPlainFile(kLogFileName, O_RDWR, 0);
        if (log < 0) {
            return;
        }
        struct stat info;
        const bool rotated = fstat(log, &info) == 0 &&
                             static_cast<long long>(info.st_size) > kLogRotateBytes &&
                             CopyLogToOld(log) && ftruncate(log, 0) == 0;
        close(log);
        if (!rotated) {
            return;
        }
    }
    WriteAgentLog("---------- Rotated Log ----------");
}

}  // namespace kvagent
