#include "schedule_file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>

#include <kv/win_errors.h>

namespace kvschedule {
namespace {

// Writes the bytes, flushes and closes; false when any step failed.
bool WriteWholeAndClose(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    const bool whole = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                 nullptr) != FALSE &&
                       written == bytes.size() && FlushFileBuffers(file) != FALSE;
    const bool closed = CloseHandle(file) != FALSE;
    return whole && closed;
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
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &read, nullptr) != FALSE) && read > 0) {
        bytes.append(chunk, read);
    }
    CloseHandle(file);
    if (!ok) {
        return std::nullopt;
    }
    return bytes;
}

FileWrite SaveNewFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes) {
    if (GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES) {
        return FileWrite::CreateFailed;
    }
    DeleteFileW(temp);
    HANDLE file =
        CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FileWrite::CreateFailed;
    }
    if (!WriteWholeAndClose(file, bytes)) {
        DeleteFileW(temp);
        return FileWrite::WriteFailed;
    }
    if (MoveFileExW(temp, target, 0) == FALSE) {
        const bool appeared = GetLastError() == ERROR_ALREADY_EXISTS;
        DeleteFileW(temp);
        return appeared ? FileWrite::CreateFailed : FileWrite::WriteFailed;
    }
    return FileWrite::Saved;
}

FileWrite ReplaceFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes) {
    HANDLE file =
        CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FileWrite::CreateFailed;
    }
    if (!WriteWholeAndClose(file, bytes) ||
        MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING) == FALSE) {
        DeleteFileW(temp);
        return FileWrite::WriteFailed;
    }
    return FileWrite::Saved;
}

}  // namespace kvschedule
