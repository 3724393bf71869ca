#include "log_file.h"

#include <stdio.h>
#include <sys/stat.h>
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
    FILE* file = fopen(LocalPath(path).c_str(), "a");
    if (file == nullptr) {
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
    bool written = fwrite(lines.data(), 1, lines.size(), file) == lines.size();
    return fclose(file) == 0 && written;
}

bool RotateWhenLarger(const WCHAR* path, const WCHAR* oldPath, ULONGLONG limit) {
    std::string local = LocalPath(path);
    struct stat info;
    if (stat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<ULONGLONG>(info.st_size) <= limit) {
        return false;
    }
    std::string old = LocalPath(oldPath);
    remove(old.c_str());
    return rename(local.c_str(), old.c_str()) == 0;
}

}  // namespace kvws
