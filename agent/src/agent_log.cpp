/*
 * Appends timestamped lines to the agent's log file, mirrors them to the event log when enabled,
 * and rotates the file once it passes a size limit. One mutex serialises appends, the copy to the
 * old file and the truncation, so a rotation never interleaves with a line being written. A failed
 * open calls the registered notifier outside the lock, so the notifier may itself write to the log
 * without deadlocking.
 */
#include "agent_log.h"

#include <fcntl.h>
#include <kvNetLink.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/time.h>

#include <mutex>
#include <string>

#include "agent_globals.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// A function-local static, so the mutex exists before its first caller, even one that runs during
// static initialisation.
std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& FailureNotifier() {
    static std::function<void()> notifier;
    return notifier;
}

// The C library's ctime form without its line break, on the machine clock:
// "Fri Feb 22 14:05:09 2013".
std::string CtimeNow() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[64];
    // The modulo keeps the day index inside the seven-entry table; MonthAbbrev gets the zero-based
    // month, so January (wMonth 1) is index 0.
    snprintf(text, sizeof text, "%s %s %2u %02u:%02u:%02u %u", kDays[now.wDayOfWeek % 7],
             MonthAbbrev(now.wMonth - 1).utf8_str().data(), now.wDay, now.wHour, now.wMinute,
             now.wSecond, now.wYear);
    return text;
}

// Writes the whole buffer; false on any short write.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        // A zero or negative result ends the copy; a partial write advances and retries the rest,
        // e.g. 65536 bytes written as 40000 then 25536.
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Copies the log into kvagent.old through a fresh temporary file renamed into
// place, so the old copy is either the previous one or the whole new one.
bool CopyLogToOld() {
    int in = open(kLogFileName, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    std::string temporary = std::string(kOldLogFileName) + ".new";
    // A temporary left by an earlier failed copy is removed first, since O_EXCL below refuses an
    // existing file.
    unlink(temporary.c_str());
    int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return false;
    }
    bool copied = true;
    char block[65536];
    for (;;) {
        ssize_t got = read(in, block, sizeof block);
        if (got == 0) {
            break;
        }
        if (got < 0 || !WriteAll(out, block, static_cast<size_t>(got))) {
            copied = false;
            break;
        }
    }
    close(in);
    // The close result counts too, since a write error can surface only when the file is closed.
    copied = close(out) == 0 && copied;
    if (copied && rename(temporary.c_str(), kOldLogFileName) == 0) {
        return true;
    }
    // On any failure the partial temporary is removed and the previous old copy stays as it was.
    unlink(temporary.c_str());
    return false;
}

}  // namespace

void SetLogFailureNotifier(std::function<void()> notifier) {
    std::lock_guard<std::mutex> lock(LogMutex());
    FailureNotifier() = std::move(notifier);
}

bool WriteAgentLog(const wxString& message) {
    std::function<void()> notifier;
    {
        std::lock_guard<std::mutex> lock(LogMutex());
        FILE* file = fopen(kLogFileName, "ab");
        if (file == nullptr) {
            notifier = FailureNotifier();
        } else {
            std::string line = CtimeNow() + " - " + message.utf8_string() + "\r\n";
            fwrite(line.data(), 1, line.size(), file);
            fclose(file);
        }
    }
    if (notifier) {
        notifier();
        return false;
    }
    // The mirror needs both the flag and an opened source; a failed file write never reaches it
    // because the function has already returned.
    if (EventLogEnabled.load() == 1 && EventLogSource != INVALID_HANDLE_VALUE &&
        EventLogSource != nullptr) {
        WideBuffer buffer{};
        ToWideBuffer(message, buffer);
        ZQNET_WinEvtLogMsg(EventLogSource, 1, buffer);
    }
    return true;
}

void RotateAgentLog() {
    struct stat info;
    // Only a file above kLogRotateBytes is rotated; a missing file or a failed stat leaves
    // everything as it is.
    if (stat(kLogFileName, &info) != 0 || static_cast<long long>(info.st_size) <= kLogRotateBytes) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(LogMutex());
        // Truncation follows only a complete copy, so a failed copy never loses lines; a failed
        // truncate leaves the log intact beside its copy.
        if (!CopyLogToOld() || truncate(kLogFileName, 0) != 0) {
            return;
        }
    }
    // Written after the lock is released, since WriteAgentLog takes the same non-recursive mutex.
    WriteAgentLog("---------- Rotated Log ----------");
}

}  // namespace kvagent
