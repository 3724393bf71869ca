/*
 * Converts library paths to native form and creates or removes files through that form. An empty
 * native text stands for a null, empty or unconvertible path, and makes creation and removal fail.
 */
#include "local_file.h"

#include <win32/file.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kvnet {

std::string NativePath(const WCHAR* path) {
    if (path == nullptr || path[0] == 0) {
        return {};
    }
    char native[4096];
    if (KvNativePath(path, native, sizeof native) != 0) {
        return {};
    }
    return native;
}

int CreateFreshFile(const WCHAR* path, unsigned mode) {
    std::string native = NativePath(path);
    if (native.empty()) {
        return -1;
    }
    // An absent file (ENOENT) is fine; any other unlink error stops creation before open.
    if (unlink(native.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    // The permissions are still reduced by the process umask.
    return open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

bool RemoveLocalFile(const WCHAR* path) {
    std::string native = NativePath(path);
    return !native.empty() && unlink(native.c_str()) == 0;
}

}  // namespace kvnet
