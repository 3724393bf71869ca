// A DiskReader over a device handle opened through the platform.
#pragma once

#include <win32/windows.h>

#include "disk_reader.h"

namespace kvprobe {

// Does not own the handle; the caller closes it.
class DeviceReader : public DiskReader {
public:
    explicit DeviceReader(HANDLE device) : device_(device) {}
    // Moves to an absolute byte offset from the device start; returns false if the move fails.
    bool Seek(UINT64 offset) override {
        LARGE_INTEGER distance;
        distance.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(device_, distance, nullptr, FILE_BEGIN) != FALSE;
    }
    // done is set even when the read fails.
    bool Read(void* buffer, UINT32 length, UINT32* done) override {
        DWORD got = 0;
        BOOL ok = ReadFile(device_, buffer, length, &got, nullptr);
        *done = got;
        return ok != FALSE;
    }

private:
    HANDLE device_;
};

}  // namespace kvprobe
