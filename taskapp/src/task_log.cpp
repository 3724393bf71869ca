#include "task_log.h"

#include "schedule_calendar.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>

#include <filesystem>

namespace kvta {
namespace {

namespace fs = std::filesystem;

// Appends the message's characters up to U+00FF; stops at the first one above
// or at a broken sequence.
void AppendLatin1(std::string& out, const std::string& message) {
    for (size_t i = 0; i < message.size();) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if ((c == 0xC2 || c == 0xC3) && i + 1 < message.size()) {
            const auto next = static_cast<unsigned char>(message[i + 1]);
            if ((next & 0xC0) == 0x80) {
                out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
                i += 2;
                continue;
            }
        }
        return;
    }
}

// Copies the open log into to through a fresh temporary file renamed into
// place: the old copy is either the previous one or the whole new one.
bool CopyWhole(int from, uintmax_t size, const fs::path& to) {
    const fs::path temp = to.string() + ".tmp";
    std::error_code ignored;
    fs::remove(temp, ignored);
    const int out = KvOpenPlainFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0)
        return false;
    bool copied = ::lseek(from, 0, SEEK_SET) == 0;
    uintmax_t total = 0;
    char block[65536];
    while (copied) {
        const ssize_t got = ::read(from, block, sizeof block);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t done = 0; copied && done < got;) {
            const ssize_t n = ::write(out, block + done, static_cast<size_t>(got - done));
            copied = n > 0;
            done += copied ? n : 0;
        }
        total += static_cast<uintmax_t>(got);
    }
    copied = ::close(out) == 0 && copied && total == size;
    std::error_code ec;
    if (copied)
        fs::rename(temp, to, ec);
    if (!copied || ec) {
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

}  // namespace

std::string EncodeLogLine(int64_t when, const std::string& message) {
    std::string line = kvschedule::FormatStamp(when);
    line += ": ";
    AppendLatin1(line, message);
    line += "\r\n";
    return line;
}

bool RotateTaskLog(const std::string& folder) {
    // The log is measured, copied and emptied through one open of the file
    // itself: every account may write in the data folder, and a link or a
    // second name placed there is never followed.
    const int log = KvOpenPlainFile((fs::path(folder) / kLogName).c_str(), O_RDWR, 0);
    if (log < 0)
        return false;
    struct stat info;
    const bool rotated =
        ::fstat(log, &info) == 0 && static_cast<uintmax_t>(info.st_size) > kLogRotateAbove &&
        CopyWhole(log, static_cast<uintmax_t>(info.st_size), fs::path(folder) / kOldLogName) &&
        ::ftruncate(log, 0) == 0;
    ::close(log);
    return rotated;
}

TaskLog::~TaskLog() {
    if (file_)
        std::fclose(file_);
}

bool TaskLog::Open(const std::string& folder, int64_t now) {
    const bool rotated = RotateTaskLog(folder);
    if (file_)
        std::fclose(file_);
    const int fd =
        KvOpenPlainFile((fs::path(folder) / kLogName).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    file_ = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    if (fd >= 0 && !file_)
        ::close(fd);
    if (rotated)
        Write(now, kRotatedLine);
    Write(now, std::string("------------------ ") + kVersionText + " ----------------------");
    return file_ != nullptr;
}

void TaskLog::Write(int64_t now, const std::string& message) {
    const std::string line = EncodeLogLine(now, message);
    std::FILE* target = file_ ? file_ : stderr;
    std::fwrite(line.data(), 1, line.size(), target);
    std::fflush(target);
}

}  // namespace kvta
