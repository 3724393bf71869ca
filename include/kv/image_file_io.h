// Whole reads and writes at an offset of a disk image file, as the block
// devices over image files (the volume layer's image device and the machine
// host's disks) do them: interrupted calls are retried, a sparse image shorter
// than the read reads as zeros, and a failure is a Windows error number.
#pragma once

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "win_errors.h"

namespace kv {

// The Windows error for a failed call on an image file.
inline DWORD ImageErrorFromErrno(int error) {
    switch (error) {
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EROFS:
        case EACCES:
            return ERROR_WRITE_PROTECT;
        default:
            return ERROR_IO_DEVICE;
    }
}

// Reads `length` bytes at `at`; what lies past the file's end reads as zeros.
inline DWORD ReadImageAt(int fd, uint64_t at, void* buffer, uint32_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(fd, bytes + done, length - done, static_cast<off_t>(at + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ImageErrorFromErrno(errno);
        }
        if (got == 0) {
            memset(bytes + done, 0, length - done);
            break;
        }
        done += static_cast<uint32_t>(got);
    }
    return ERROR_SUCCESS;
}

// Writes `length` bytes at `at`, all of them or a failure.
inline DWORD WriteImageAt(int fd, uint64_t at, const void* buffer, uint32_t length) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t put = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(at + done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ImageErrorFromErrno(errno);
        }
        done += static_cast<uint32_t>(put);
    }
    return ERROR_SUCCESS;
}

}  // namespace kv
