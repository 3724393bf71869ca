// Volumes and drive letters. Free space of a local folder is the Linux file
// system's; the free space and information of a machine volume ("C:\\") are
// the host's, and so are the machine's drive letters, drive types, volume
// names and volume roots.
#include <kv/winsim_storage_protocol.h>
#include <kv/winsim_volume_protocol.h>
#include <string.h>
#include <win32/wtext.h>
#include <sys/statvfs.h>
#include <win32/windows.h>

#include <string>

#include "internal/handles.h"
#include "internal/host_client.h"
#include "internal/paths.h"

namespace kvw {
namespace {

// The geometry as the host reports it; cluster counts are 64-bit, and only GetDiskFreeSpaceW
// narrows them.
struct HostSpace {
    DWORD bytesPerSector = 0;
    DWORD sectorsPerCluster = 0;
    uint64_t totalClusters = 0;
    uint64_t freeClusters = 0;
};

// Sends the host a request of one text (or none, for a null `text`). Returns
// the host's status, `whenNoHost` when there is no host to ask.
DWORD AskHost(uint32_t kind, LPCWSTR text, DWORD whenNoHost, std::vector<uint8_t>* reply) {
    wire::WireWriter w;
    // A null text sends an empty request body.
    if (text != nullptr) {
        w.Str(text, KvWcsLen(text));
    }
    DWORD status = HostCall(kind, w.Bytes(), reply);
    // HostCall's ERROR_NOT_READY is replaced by whenNoHost, so each API fails with its own error;
    // any other status passes through, and 0 means success.
    return status == ERROR_NOT_READY ? whenNoHost : status;
}

// The free space of a machine volume, from the host; false with the error set.
bool QueryHostSpace(LPCWSTR root, HostSpace& space) {
    std::vector<uint8_t> reply;
    if (DWORD status = AskHost(KV_WS_FILE_FREE_SPACE, root, ERROR_PATH_NOT_FOUND, &reply);
        status != 0) {
        return Fail(status, false);
    }
    wire::WireReader r(reply);
    // Reply order: u32 bytes per sector, u32 sectors per cluster, u64 total clusters, u64 free
    // clusters.
    space.bytesPerSector = r.U32();
    space.sectorsPerCluster = r.U32();
    space.totalClusters = r.U64();
    space.freeClusters = r.U64();
    return true;
}

// One text answer of the host's volume-name service to a request of one text
// (or none); false with the error set.
bool AskHostForText(uint32_t kind, LPCWSTR argument, std::u16string& text) {
    std::vector<uint8_t> reply;
    if (DWORD status = AskHost(kind, argument, ERROR_FILE_NOT_FOUND, &reply); status != 0) {
        return Fail(status, false);
    }
    wire::WireReader r(reply);
    text = r.Str();
    return r.Failed() ? Fail(ERROR_INVALID_DATA, false) : true;
}

// A volume name or root of a machine path into the caller's buffer.
BOOL AskHostForName(uint32_t kind, LPCWSTR path, LPWSTR out, DWORD size) {
    if (path == nullptr || out == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // A path that is not on a machine volume is refused before the host is asked.
    if (!IsHostPath(path)) {
        return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    }
    std::u16string text;
    if (!AskHostForText(kind, path, text)) {
        return FALSE;
    }
    // The size counts the terminator, and nothing is written when the text does not fit.
    if (text.size() + 1 > size) {
        return Fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
    }
    memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

}  // namespace
}  // namespace kvw

using namespace kvw;

extern "C" {

BOOL GetDiskFreeSpaceExW(LPCWSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER freeBytes) {
    std::string native;
    if (root == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    // Machine volumes are answered by the host; any other path goes through statvfs on its Linux
    // form.
    if (IsHostPath(root)) {
        HostSpace space;
        if (!QueryHostSpace(root, space)) {
            return FALSE;
        }
        // Byte counts are clusters times the cluster size: 512 bytes per sector and 8 sectors per
        // cluster give 4096, so 1000 free clusters give 4,096,000 bytes.
        uint64_t cluster = static_cast<uint64_t>(space.bytesPerSector) * space.sectorsPerCluster;
        // The host gives one free count, so the caller's share and the total free bytes come out
        // equal.
        if (freeToCaller != nullptr) {
            freeToCaller->QuadPart = space.freeClusters * cluster;
        }
        if (totalBytes != nullptr) {
            totalBytes->QuadPart = space.totalClusters * cluster;
        }
        if (freeBytes != nullptr) {
            freeBytes->QuadPart = space.freeClusters * cluster;
        }
        return TRUE;
    }
    struct statvfs st;
    if (!NativePath(root, native) || statvfs(native.c_str(), &st) != 0) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    if (freeToCaller != nullptr) {
        // f_bavail counts blocks open to unprivileged use and f_bfree all free blocks, so
        // freeToCaller can be smaller than freeBytes.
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
    // A null root skips the host branch and reaches GetDiskFreeSpaceExW, which fails it with
    // ERROR_PATH_NOT_FOUND.
    if (root != nullptr && IsHostPath(root)) {
        HostSpace space;
        if (!QueryHostSpace(root, space)) {
            return FALSE;
        }
        // Counts beyond 32 bits are held at the maximum: 5,000,000,000 clusters report as
        // 4,294,967,295.
        auto clamp = [](uint64_t v) {
            return static_cast<DWORD>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v);
        };
        if (sectorsPerCluster != nullptr) {
            *sectorsPerCluster = space.sectorsPerCluster;
        }
        if (bytesPerSector != nullptr) {
            *bytesPerSector = space.bytesPerSector;
        }
        if (freeClusters != nullptr) {
            *freeClusters = clamp(space.freeClusters);
        }
        if (totalClusters != nullptr) {
            *totalClusters = clamp(space.totalClusters);
        }
        return TRUE;
    }
    ULARGE_INTEGER avail, total, free;
    if (!GetDiskFreeSpaceExW(root, &avail, &total, &free)) {
        return FALSE;
    }
    // Local folders get a fixed geometry of 8 sectors of 512 bytes, a 4096-byte cluster, so the
    // cluster counts are byte counts divided by 4096.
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

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD flags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
    if (root == nullptr || !IsHostPath(root)) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    std::vector<uint8_t> reply;
    // Reply order: label text, u32 serial, u32 maximum component length, u32 flags, file system
    // name.
    if (DWORD status = AskHost(KV_WS_FILE_VOLUME_INFORMATION, root, ERROR_PATH_NOT_FOUND, &reply);
        status != 0) {
        return Fail(status, FALSE);
    }
    wire::WireReader r(reply);
    std::u16string name = r.Str();
    DWORD serialNumber = r.U32();
    DWORD maxLength = r.U32();
    DWORD systemFlags = r.U32();
    std::u16string system = r.Str();
    // Both buffers are checked before either is written, so one that is too small leaves every
    // output untouched; both sizes count the terminator.
    if ((label != nullptr && name.size() + 1 > labelSize) ||
        (fileSystemName != nullptr && system.size() + 1 > fileSystemNameSize)) {
        return Fail(ERROR_BAD_LENGTH, FALSE);
    }
    if (label != nullptr) {
        memcpy(label, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    }
    if (fileSystemName != nullptr) {
        memcpy(fileSystemName, system.c_str(), (system.size() + 1) * sizeof(WCHAR));
    }
    if (serial != nullptr) {
        *serial = serialNumber;
    }
    if (maxComponentLength != nullptr) {
        *maxComponentLength = maxLength;
    }
    if (flags != nullptr) {
        *flags = systemFlags;
    }
    return TRUE;
}
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
    std::u16string drives;
    if (!AskHostForText(KV_WS_VOL_DRIVE_STRINGS, nullptr, drives)) {
        // On failure a buffer with room gets an empty string, and 0 is returned with the error
        // that AskHostForText set.
        if (buffer != nullptr && size > 0) {
            buffer[0] = 0;
        }
        return 0;
    }
    // An empty list still needs its terminator, which makes it one unit.
    if (drives.empty()) {
        drives.push_back(0);
    }
    // The text ends with the list's own terminator: it counts only when the
    // buffer is too small.
    if (buffer == nullptr || drives.size() > size) {
        // Example: "C:\" NUL "D:\" NUL NUL is 9 units, so a size of 8 returns 9, and a size of 9
        // copies all of it and returns 8.
        return static_cast<DWORD>(drives.size());
    }
    memcpy(buffer, drives.data(), drives.size() * sizeof(WCHAR));
    return static_cast<DWORD>(drives.size() - 1);
}
DWORD GetLogicalDrives(void) {
    std::vector<uint8_t> reply;
    // Any failed call, including one with no host, reports no drives at all.
    if (HostCall(KV_WS_VOL_LOGICAL_DRIVES, {}, &reply) != 0) {
        return 0;
    }
    wire::WireReader r(reply);
    DWORD mask = r.U32();
    return r.Failed() ? 0 : mask;
}
UINT GetDriveTypeW(LPCWSTR root) {
    if (root == nullptr || !IsHostPath(root)) {
        // Paths off the machine volumes and failed host calls both report no root directory, while
        // a short reply reports an unknown type.
        return DRIVE_NO_ROOT_DIR;
    }
    std::vector<uint8_t> reply;
    if (AskHost(KV_WS_VOL_DRIVE_TYPE, root, ERROR_PATH_NOT_FOUND, &reply) != ERROR_SUCCESS) {
        return DRIVE_NO_ROOT_DIR;
    }
    wire::WireReader r(reply);
    UINT type = r.U32();
    return r.Failed() ? DRIVE_UNKNOWN : type;
}
// Both lookups go through AskHostForName, so only machine paths are asked and the answer must fit
// along with its terminator.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR name, DWORD size) {
    return AskHostForName(KV_WS_VOL_NAME_FOR_MOUNT_POINT, mountPoint, name, size);
}
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR root, DWORD size) {
    return AskHostForName(KV_WS_VOL_PATH_NAME, path, root, size);
}

}  // extern "C"
