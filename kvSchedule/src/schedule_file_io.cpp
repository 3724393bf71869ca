#include "schedule_file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>

#include <kv/win_errors.h>

#include <utility>

namespace kvschedule {
namespace {

// The local path of a name of the platform (backslashes, any case), as the
// platform finds it; false when it has none.
bool LocalPathOf(const WCHAR* path, std::string& local) {
    char buffer[4096];
    if (path == nullptr || KvNativePath(path, buffer, sizeof buffer) != 0) {
        return false;
    }
    local = buffer;
    return true;
}

// Writes the bytes whole to a new file at `temp`. Whatever holds that name
// goes first: a file an interrupted run left, or a link or second name that
// another account planted, which is removed and never followed; the file is
// then made anew, and only a file this call made is written.
FileWrite WriteNewTemp(const WCHAR* temp, const std::string& bytes) {
    DeleteFileW(temp);
    std::string local;
    if (!LocalPathOf(temp, local)) {
        return FileWrite::CreateFailed;
    }
    const int fd = KvOpenPlainFile(local.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        return FileWrite::CreateFailed;
    }
    const bool whole = KvWriteAll(fd, bytes.data(), bytes.size()) != 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!whole || !closed) {
        DeleteFileW(temp);
        return FileWrite::WriteFailed;
    }
    return FileWrite::Saved;
}

}  // namespace

StoredFile ReadStoredFile(const std::string& path) {
    StoredFile file;
    const int fd = KvOpenPlainFile(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        file.state = errno == ENOENT ? FileState::Absent : FileState::Unreadable;
        return file;
    }
    char block[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) > 0) {
        file.bytes.append(block, static_cast<size_t>(got));
    }
    ::close(fd);
    file.state = got < 0 ? FileState::Unreadable : FileState::Present;
    return file;
}

std::optional<std::string> ReadFileBytes(const WCHAR* path) {
    std::string local;
    if (!LocalPathOf(path, local)) {
        return std::nullopt;
    }
    StoredFile file = ReadStoredFile(local);
    if (file.state != FileState::Present) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

FileWrite SaveNewFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes) {
    if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) {
        return FileWrite::CreateFailed;
    }
    const FileWrite written = WriteNewTemp(temp, bytes);
    if (written != FileWrite::Saved) {
        return written;
    }
    if (MoveFileExW(temp, target, 0) == FALSE) {
        const bool appeared = GetLastError() == ERROR_ALREADY_EXISTS;
        DeleteFileW(temp);
        return appeared ? FileWrite::CreateFailed : FileWrite::WriteFailed;
    }
    return FileWrite::Saved;
}

FileWrite ReplaceFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes) {
    const FileWrite written = WriteNewTemp(temp, bytes);
    if (written != FileWrite::Saved) {
        return written;
    }
    // The name itself is replaced: a link planted there goes, and what it
    // led to stays as it was.
    if (MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING) == FALSE) {
        DeleteFileW(temp);
        return FileWrite::WriteFailed;
    }
    return FileWrite::Saved;
}

}  // namespace kvschedule
