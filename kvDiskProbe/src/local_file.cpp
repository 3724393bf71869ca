#include "local_file.h"

#include <win32/windows.h>

namespace kvprobe {

namespace {

constexpr WCHAR kTemporarySuffix[] = u".new";

bool WriteAll(HANDLE file, const void* data, size_t length) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    while (length > 0) {
        DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written != chunk) {
            return false;
        }
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

}  // namespace

bool AppendToFile(const WCHAR* path, const void* data, size_t length) {
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = WriteAll(file, data, length);
    return CloseHandle(file) && written;
}

ReplaceResult ReplaceFileWhole(const WCHAR* path, const void* data, size_t length) {
    WCHAR temporary[MAX_PATH + 8];
    if (KvWcsCopy(temporary, MAX_PATH, path) != KV_CRT_OK ||
        KvWcsAppend(temporary, MAX_PATH, kTemporarySuffix) != KV_CRT_OK) {
        return ReplaceResult::kCreateFailed;
    }
    HANDLE file =
        CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ReplaceResult::kCreateFailed;
    }
    bool done = WriteAll(file, data, length) && FlushFileBuffers(file);
    done = CloseHandle(file) && done;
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
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}

bool LocalFileReader::Open(const WCHAR* path) {
    handle_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
}

size_t LocalFileReader::Read(void* buffer, size_t length) {
    BYTE* bytes = static_cast<BYTE*>(buffer);
    size_t total = 0;
    while (total < length && !failed_) {
        size_t left = length - total;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(handle_, bytes + total, chunk, &got, nullptr)) {
            failed_ = true;
            break;
        }
        if (got == 0) {
            break;  // end of file
        }
        total += got;
    }
    return total;
}

}  // namespace kvprobe
