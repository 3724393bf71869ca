// Volumes and drive letters. Free space of a local folder is the Linux file
// system's; the machine's volumes and letters are the host's and are answered
// by it in a later step (until then: no drives).
#include <string.h>
#include <sys/statvfs.h>
#include <win32/windows.h>

#include <string>

#include "internal/handles.h"
#include "internal/paths.h"

using namespace kvw;

extern "C" {

BOOL GetDiskFreeSpaceExW(LPCWSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER freeBytes) {
    std::string native;
    if (root == nullptr || IsHostPath(root)) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    struct statvfs st;
    if (!NativePath(root, native) || statvfs(native.c_str(), &st) != 0) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    if (freeToCaller != nullptr) {
        freeToCaller->QuadPart = static_cast<ULONGLONG>(st.f_bavail) * st.f_frsize;
    }
    if (totalBytes != nullptr) {
        totalBytes->QuadPart = static_cast<ULONGLONG>(st.f_blocks) * st.f_frsize;
    }
    if (freeBytes != nullptr) {
        freeBytes->QuadPart = static_cast<ULONGLONG>(st.f_bfree) * st.f_frsize;
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
    ULARGE_INTEGER avail, total, free;
    if (!GetDiskFreeSpaceExW(root, &avail, &total, &free)) {
        return FALSE;
    }
    if (sectorsPerCluster != nullptr) {
        *sectorsPerCluster = 8;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = 512;
    }
    if (freeClusters != nullptr) {
        *freeClusters = static_cast<DWORD>(free.QuadPart / 4096);
    }
    if (totalClusters != nullptr) {
        *totalClusters = static_cast<DWORD>(total.QuadPart / 4096);
    }
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD) {
    return Fail(ERROR_PATH_NOT_FOUND, FALSE);
}
DWORD GetLogicalDriveStringsW(DWORD, LPWSTR buffer) {
    if (buffer != nullptr) {
        buffer[0] = 0;
    }
    return 0;  // the machine host lists the drives
}
DWORD GetLogicalDrives(void) {
    return 0;
}
UINT GetDriveTypeW(LPCWSTR) {
    return DRIVE_NO_ROOT_DIR;
}
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR, LPWSTR, DWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}
BOOL GetVolumePathNameW(LPCWSTR, LPWSTR, DWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}
HANDLE FindFirstVolumeW(LPWSTR, DWORD) {
    return Fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
}
BOOL FindNextVolumeW(HANDLE, LPWSTR, DWORD) {
    return Fail(ERROR_NO_MORE_FILES, FALSE);
}
BOOL FindVolumeClose(HANDLE) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR, LPWSTR, DWORD, LPDWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}
BOOL DefineDosDeviceW(DWORD, LPCWSTR, LPCWSTR) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
}
DWORD QueryDosDeviceW(LPCWSTR, LPWSTR, DWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, 0u);
}

}  // extern "C"
