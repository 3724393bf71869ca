// The seam between the cluster, extent, block and defragmenter code and the
// machine: the device, file and volume-name calls of the platform, so that the
// same code runs on the platform's handles or, in tests, straight on a volume
// library over disk images.
#pragma once

#include <win32/windows.h>

namespace kvprobe {

class VolumeIo {
public:
    virtual ~VolumeIo() = default;

    // CreateFileW; INVALID_HANDLE_VALUE on failure.
    virtual HANDLE Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags) = 0;
    virtual void Close(HANDLE handle) = 0;
    // DeviceIoControl: ERROR_SUCCESS, or the call's Windows error (ERROR_MORE_DATA
    // when the output holds a partial answer).
    virtual DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                          DWORD outputSize, DWORD* returned) = 0;
    // SetFilePointerEx from the start.
    virtual bool Seek(HANDLE handle, INT64 offset) = 0;
    // ReadFile at the position; false on a failed read (done tells what arrived).
    virtual bool Read(HANDLE handle, void* buffer, DWORD length, DWORD* done) = 0;
    // A seek from the start and a read in one call where the handle's device
    // takes both at once; false when either failed.
    virtual bool ReadAt(HANDLE handle, INT64 offset, void* buffer, DWORD length, DWORD* done) {
        *done = 0;
        return Seek(handle, offset) && Read(handle, buffer, length, done);
    }
    virtual void Flush(HANDLE handle) = 0;

    // ZQPRB_getvolinfo's cluster size, total clusters (FAT prefix included) and
    // FAT data-area offset of a volume device path "\\.\X:"; 0 or its code.
    virtual UINT32 VolumeGeometry(const WCHAR* volumeDevice, UINT32* clusterSize,
                                  UINT32* totalClusters, UINT64* dataOffset) = 0;
};

// The volume-name, search, privilege and clock calls that a defragmenter run
// needs besides the devices.
class DefragIo : public VolumeIo {
public:
    virtual HANDLE FindFirst(const WCHAR* pattern, WIN32_FIND_DATAW* data) = 0;
    virtual bool FindNext(HANDLE find, WIN32_FIND_DATAW* data) = 0;
    virtual void FindClose(HANDLE find) = 0;
    virtual DWORD FileAttributes(const WCHAR* path) = 0;  // INVALID_FILE_ATTRIBUTES if none
    virtual bool VolumePathName(const WCHAR* path, WCHAR* out, DWORD size) = 0;
    virtual bool VolumeNameForMountPoint(const WCHAR* mountPoint, WCHAR* out, DWORD size) = 0;
    // The logical drive strings "A:\" ... each ended by 0, the list by another 0.
    virtual DWORD LogicalDriveStrings(DWORD size, WCHAR* buffer) = 0;
    virtual UINT DriveType(const WCHAR* root) = 0;
    // GetVolumeInformationW's file-system flags; false when it fails.
    virtual bool VolumeFlags(const WCHAR* root, DWORD* flags) = 0;
    virtual void EnableBackupPrivilege() = 0;
    virtual UINT64 NowMilliseconds() = 0;
    virtual void SleepMilliseconds(DWORD milliseconds) = 0;
    // The system time in 100 ns units since 1601 (a FILETIME).
    virtual UINT64 NowFileTime() = 0;
};

// The platform's own calls.
DefragIo& PlatformIo();

}  // namespace kvprobe
