// The seam's platform side: every call goes to the user-mode layer (and from
// there to the machine host for volumes, snapshots and disks).
#include <win32/windows.h>

#include <kvDiskProbe.h>

#include "volume_io.h"

namespace kvprobe {

namespace {

// Forwards each DefragIo call to the matching Win32 function. Null handles become
// INVALID_HANDLE_VALUE, BOOL results become bool, and control calls return an error code instead
// of a BOOL.
class PlatformDefragIo final : public DefragIo {
public:
    HANDLE Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) override {
        HANDLE handle = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
        // CreateFileW reports failure as INVALID_HANDLE_VALUE. A null is mapped to the same value,
        // so callers test only one value.
        return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
    }
    void Close(HANDLE handle) override { CloseHandle(handle); }
    DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                  DWORD outputSize, DWORD* returned) override {
        // A local counter is passed even when returned is null, because DeviceIoControl needs a
        // bytes-returned pointer when no OVERLAPPED is given.
        DWORD got = 0;
        BOOL ok =
            DeviceIoControl(handle, code, input, inputSize, output, outputSize, &got, nullptr);
        if (returned != nullptr) {
            *returned = got;
        }
        if (ok) {
            return ERROR_SUCCESS;
        }
        DWORD error = GetLastError();
        // A failure with no last error still returns a non-zero code, so callers comparing with
        // ERROR_SUCCESS never take it for success. ERROR_MORE_DATA also comes back here, and
        // ReadDiskExtents treats it as a partial reply.
        return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
    }
    bool Seek(HANDLE handle, INT64 offset) override {
        LARGE_INTEGER distance;
        distance.QuadPart = offset;
        // The seek is absolute from the start of the handle, and the new position is not reported.
        return SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) != FALSE;
    }
    bool Read(HANDLE handle, void* buffer, DWORD length, DWORD* done) override {
        DWORD got = 0;
        // *done is written even on failure, so done must not be null.
        BOOL ok = ReadFile(handle, buffer, length, &got, nullptr);
        *done = got;
        return ok != FALSE;
    }
    bool ReadAt(HANDLE handle, INT64 offset, void* buffer, DWORD length, DWORD* done) override {
        // A synchronous read at the place the OVERLAPPED names: one request to
        // the machine instead of a seek and a read.
        OVERLAPPED at{};
        // Example: offset 0x100000200 splits into Offset 0x200 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(static_cast<UINT64>(offset));
        at.OffsetHigh = static_cast<DWORD>(static_cast<UINT64>(offset) >> 32);
        DWORD got = 0;
        BOOL ok = ReadFile(handle, buffer, length, &got, &at);
        *done = got;
        return ok != FALSE;
    }
    void Flush(HANDLE handle) override { FlushFileBuffers(handle); }
    UINT32 VolumeGeometry(const WCHAR* volumeDevice, UINT32* clusterSize, UINT32* totalClusters,
                          UINT64* dataOffset) override {
        // Returns ZQPRB_getvolinfo's code unchanged; LocateFileClusters compares it with
        // ZQPRB_SUCCESS.
        return ZQPRB_getvolinfo(volumeDevice, nullptr, nullptr, clusterSize, totalClusters, nullptr,
                                dataOffset, nullptr, nullptr);
    }

    HANDLE FindFirst(const WCHAR* pattern, WIN32_FIND_DATAW* data) override {
        HANDLE find = FindFirstFileW(pattern, data);
        // Null is mapped to INVALID_HANDLE_VALUE, as Open does.
        return find == nullptr ? INVALID_HANDLE_VALUE : find;
    }
    bool FindNext(HANDLE find, WIN32_FIND_DATAW* data) override {
        return FindNextFileW(find, data) != FALSE;
    }
    void FindClose(HANDLE find) override { ::FindClose(find); }
    DWORD FileAttributes(const WCHAR* path) override { return GetFileAttributesW(path); }
    bool VolumePathName(const WCHAR* path, WCHAR* out, DWORD size) override {
        return GetVolumePathNameW(path, out, size) != FALSE;
    }
    bool VolumeNameForMountPoint(const WCHAR* mountPoint, WCHAR* out, DWORD size) override {
        return GetVolumeNameForVolumeMountPointW(mountPoint, out, size) != FALSE;
    }
    // Passes on the platform's count: the characters written, the size needed when the buffer is
    // too small, or 0 on failure.
    DWORD LogicalDriveStrings(DWORD size, WCHAR* buffer) override {
        return GetLogicalDriveStringsW(size, buffer);
    }
    UINT DriveType(const WCHAR* root) override { return GetDriveTypeW(root); }
    bool VolumeFlags(const WCHAR* root, DWORD* flags) override {
        // Only the file system flags are asked for; the name and label buffers are left out.
        return GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, flags, nullptr, 0) !=
               FALSE;
    }
    // Returns nothing. If the token cannot be opened or the privilege not found, the token stays
    // as it was, and the caller cannot tell whether the privilege is on.
    void EnableBackupPrivilege() override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            return;
        }
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &privileges.Privileges[0].Luid)) {
            AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
        }
        CloseHandle(token);
    }
    // Milliseconds since the system started, for timing intervals. NowFileTime gives wall-clock
    // time instead.
    UINT64 NowMilliseconds() override { return GetTickCount64(); }
    void SleepMilliseconds(DWORD milliseconds) override { Sleep(milliseconds); }
    UINT64 NowFileTime() override {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // Joins the FILETIME halves into one 64-bit count of 100-nanosecond ticks.
        return (static_cast<UINT64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }
};

}  // namespace

DefragIo& PlatformIo() {
    // A single function-local static is built on the first call and shared by every caller. The
    // class has no fields, so sharing it shares only the forwarding.
    static PlatformDefragIo io;
    return io;
}

}  // namespace kvprobe
