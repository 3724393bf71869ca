#include "local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <win32/windows.h>

#include <string>

namespace kvprobe {

namespace {

constexpr WCHAR kTemporarySuffix[] = u".new";

// The data folder's files are opened by their own name only: every account
// may write there, so a link or a second name of a file placed there is
// refused, never followed (see KvOpenPlainFile).
int OpenPlain(const WCHAR* path, int flags) {
    char native[4096];
    if (path == nullptr || KvNativePath(path, native, sizeof native) != 0) {
        return -1;
    }
    return KvOpenPlainFile(native, flags, 0666);
}

}  // namespace

bool AppendToFile(const WCHAR* path, const void* data, size_t length) {
    int file = OpenPlain(path, O_WRONLY | O_APPEND | O_CREAT);
    if (file < 0) {
        return false;
    }
    bool written = KvWriteAll(file, data, length) != 0;
    return close(file) == 0 && written;
}

ReplaceResult ReplaceFileWhole(const WCHAR* path, const void* data, size_t length) {
    WCHAR temporary[MAX_PATH + 8];
    if (KvWcsCopy(temporary, MAX_PATH, path) != KV_CRT_OK ||
        KvWcsAppend(temporary, MAX_PATH, kTemporarySuffix) != KV_CRT_OK) {
        return ReplaceResult::kCreateFailed;
    }
    // Whatever holds the temporary name goes first; the file is then made new.
    DeleteFileW(temporary);
    int file = OpenPlain(temporary, O_RDWR | O_CREAT | O_EXCL);
    if (file < 0) {
        return ReplaceResult::kCreateFailed;
    }
    bool done = KvWriteAll(file, data, length) != 0 && fsync(file) == 0;
    done = close(file) == 0 && done;
    if (done) {
        done = MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    if (!done) {
        DeleteFileW(temporary);
        return ReplaceResult::kWriteFailed;
    }
    return ReplaceResult::kDone;
}

LocalFileReader::~LocalFileReader() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool LocalFileReader::Open(const WCHAR* path) {
    fd_ = OpenPlain(path, O_RDONLY);
    return fd_ >= 0;
}

size_t LocalFileReader::Read(void* buffer, size_t length) {
    BYTE* bytes = static_cast<BYTE*>(buffer);
    size_t total = 0;
    while (total < length && !failed_) {
        ssize_t got = read(fd_, bytes + total, length - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failed_ = true;
            break;
        }
        if (got == 0) {
            break;  // end of file
        }
        total += static_cast<size_t>(got);
    }
    return total;
}

}  // namespace kvprobe
