#include "task_log.h"

#include "local_time.h"

#include <filesystem>
#include <fstream>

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

bool CopyWhole(const fs::path& from, const fs::path& to) {
    const fs::path temp = to.string() + ".tmp";
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            return false;
        out << in.rdbuf();
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
    }
    std::error_code ec;
    if (fs::file_size(temp, ec) != fs::file_size(from, ec) || ec) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

}  // namespace

std::string EncodeLogLine(int64_t when, const std::string& message) {
    std::string line = FormatStamp(when);
    line += ": ";
    AppendLatin1(line, message);
    line += "\r\n";
    return line;
}

bool RotateTaskLog(const std::string& folder) {
    const fs::path log = fs::path(folder) / kLogName;
    std::error_code ec;
    if (!fs::exists(log, ec))
        return false;
    const uintmax_t size = fs::file_size(log, ec);
    if (ec || size <= kLogRotateAbove)
        return false;
    if (!CopyWhole(log, fs::path(folder) / kOldLogName))
        return false;
    fs::resize_file(log, 0, ec);
    return !ec;
}

TaskLog::~TaskLog() {
    if (file_)
        std::fclose(file_);
}

bool TaskLog::Open(const std::string& folder, int64_t now) {
    const bool rotated = RotateTaskLog(folder);
    if (file_)
        std::fclose(file_);
    file_ = std::fopen((fs::path(folder) / kLogName).c_str(), "ab");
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
