#include "log_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/wtext.h>

namespace kvws {

std::string LocalPath(const WCHAR* path) {
    std::string local = kv::ToUtf8(path != nullptr ? std::u16string_view(path) : u"");
    for (char& c : local) {
        if (c == '\\') {
            c = '/';
        }
    }
    return local;
}

bool AppendToFile(const WCHAR* path, const std::string& text) {
    if (path == nullptr || path[0] == 0) {
        return false;
    }
    // The data folder is open to every account: a name there that is not the
    // log itself (a link, a file with other names) is never written through.
    int file = KvOpenPlainFile(LocalPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (file < 0) {
        return false;
    }
    std::string lines;
    lines.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\n') {
            lines.push_back('\r');
        }
        lines.push_back(c);
    }
    bool written = true;
    for (size_t done = 0; written && done < lines.size();) {
        ssize_t n = write(file, lines.data() + done, lines.size() - done);
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    return close(file) == 0 && written;
}

bool RotateWhenLarger(const WCHAR* path, const WCHAR* oldPath, ULONGLONG limit) {
    std::string local = LocalPath(path);
    struct stat info;
    // Only the log itself is moved aside, never a link or a second name.
    if (lstat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        static_cast<ULONGLONG>(info.st_size) <= limit) {
        return false;
    }
    std::string old = LocalPath(oldPath);
    remove(old.c_str());
    return rename(local.c_str(), old.c_str()) == 0;
}

}  // namespace kvws
