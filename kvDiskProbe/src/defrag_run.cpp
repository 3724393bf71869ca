// Defragmenter runs: one volume, a path, every fixed drive, or one file made
// contiguous.
#include <string.h>

#include <kvDiskProbe.h>

#include "cluster_maps.h"
#include "defrag_context.h"

namespace kvprobe {

namespace {

// The size of the name buffers, in WCHARs.
constexpr DWORD kNameUnits = 512;

std::u16string WithoutTrailingSlash(std::u16string text) {
    if (!text.empty() && text.back() == u'\\') {
        text.pop_back();
    }
    return text;
}

UINT64 ReadU64(const BYTE* at) {
    UINT64 value;
    memcpy(&value, at, sizeof value);
    return value;
}

// If the query fails or reports a cluster size of 0, the zones stay {0, 0}, which Holds never
// matches. The MFT and its mirror are both sized from the MFT's valid data length. Example: 262144
// bytes with 4096-byte clusters gives 64 clusters.
void ReadMftZones(DefragContext& context) {
    NTFS_VOLUME_DATA_BUFFER data{};
    DWORD returned = 0;
    if (context.io.Control(context.volume, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data,
                           sizeof data, &returned) != ERROR_SUCCESS ||
        data.BytesPerCluster == 0) {
        return;
    }
    const UINT64 mftClusters =
        static_cast<UINT64>(data.MftValidDataLength.QuadPart) / data.BytesPerCluster;
    const UINT64 mft = static_cast<UINT64>(data.MftStartLcn.QuadPart);
    const UINT64 mirror = static_cast<UINT64>(data.Mft2StartLcn.QuadPart);
    context.zones[0] = {mft, mft + mftClusters};
    context.zones[1] = {static_cast<UINT64>(data.MftZoneStart.QuadPart),
                        static_cast<UINT64>(data.MftZoneEnd.QuadPart)};
    context.zones[2] = {mirror, mirror + mftClusters};
}

// Opens the volume of a mount point for a check; INVALID_HANDLE_VALUE when it
// cannot.
HANDLE OpenVolumeDevice(DefragIo& io, const std::u16string& volumeName) {
    return io.Open(WithoutTrailingSlash(volumeName).c_str(), GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

// The checks run in order: a volume name, a fixed drive, not read-only, then an open handle and a
// mounted volume. Each failure records its own error and skips the volume. The handle is closed
// before RunVolume opens its own.
void RunMountPoint(DefragIo& io, const std::u16string& mountPoint, UINT32 mode, UINT32 speed) {
    WCHAR volumeName[kNameUnits] = {0};
    if (!io.VolumeNameForMountPoint(mountPoint.c_str(), volumeName, kNameUnits)) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG40);
        return;
    }
    if (io.DriveType(mountPoint.c_str()) != DRIVE_FIXED) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG35);
        return;
    }
    DWORD flags = 0;
    // When the flags cannot be read, the volume is not treated as read-only.
    if (io.VolumeFlags(mountPoint.c_str(), &flags) && (flags & FILE_READ_ONLY_VOLUME) != 0) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG36);
        return;
    }
    HANDLE volume = OpenVolumeDevice(io, volumeName);
    if (volume == INVALID_HANDLE_VALUE) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG30);
        return;
    }
    DWORD returned = 0;
    DWORD error = io.Control(volume, FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &returned);
    io.Close(volume);
    if (error != ERROR_SUCCESS) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG31);
        return;
    }
    RunVolume(io, mountPoint, mode, speed);
}

}  // namespace

void RunVolume(DefragIo& io, const std::u16string& path, UINT32 mode, UINT32 speed) {
    DefragContext context(io, speed);
    context.path = path;
    context.startMs = io.NowMilliseconds();
    context.lastThrottleMs = context.startMs;
    io.EnableBackupPrivilege();

    WCHAR buffer[kNameUnits] = {0};
    // If the volume path cannot be found, the given path itself is used as the root.
    std::u16string root =
        io.VolumePathName(path.c_str(), buffer, kNameUnits) ? std::u16string(buffer) : path;
    root = WithoutTrailingSlash(root);
    if (!io.VolumeNameForMountPoint((root + u"\\").c_str(), buffer, kNameUnits)) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG40);
        return;
    }
    context.volume = OpenVolumeDevice(io, buffer);
    if (context.volume == INVALID_HANDLE_VALUE) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG30);
        return;
    }
    // Only the 24-byte header is wanted, so ERROR_MORE_DATA is expected. With a starting cluster
    // of 0, the header's start plus its bit count is the volume's cluster count.
    BYTE head[24] = {0};
    STARTING_LCN_INPUT_BUFFER input{};
    DWORD returned = 0;
    DWORD error = io.Control(context.volume, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, head,
                             sizeof head, &returned);
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
        SetDefragError(ZQPRB_ERR_DEFRAG_MSG32);
        io.Close(context.volume);
        return;
    }
    context.totalClusters = ReadU64(head) + ReadU64(head + 8);
    ReadMftZones(context);

    AnalyseVolume(context, root);
    // Mode 1 only defragments and mode 4 only compacts. Modes 2 and 3 run the full sequence, and
    // mode 3 also grows gaps in OptimiseGaps.
    if (mode == 1) {
        DefragmentItems(context);
    } else if (mode == 4) {
        CompactVolume(context);
    } else {
        MoveOldFilesOutOfDirectoryZone(context);
        MoveItemsOutOfMftZones(context);
        GatherDirectories(context);
        DefragmentItems(context);
        OptimiseGaps(context, mode);
    }
    io.Close(context.volume);
}

// The error is cleared once at the start and a success never resets it. A run over every drive
// therefore returns the last failure of any drive.
UINT32 RunDefrag(DefragIo& io, const WCHAR* path, UINT32 mode, UINT32 speed) {
    SetDefragError(ZQPRB_SUCCESS);
    if (mode < 1 || mode > 4) {
        mode = 3;
    }
    if (speed < 1 || speed > 100) {
        speed = 100;
    }
    if (path != nullptr && path[0] != 0) {
        RunVolume(io, path, mode, speed);
        return DefragError();
    }
    WCHAR drives[kNameUnits] = {0};
    DWORD length = io.LogicalDriveStrings(kNameUnits - 1, drives);
    // A length at or above the buffer size means the list did not fit, and then no drive is
    // processed.
    if (length >= kNameUnits - 1) {
        length = 0;
    }
    // The list holds strings ended by NUL, and an empty string ends the list.
    for (const WCHAR* drive = drives; drive < drives + length && *drive != 0;) {
        std::u16string mountPoint(drive);
        drive += mountPoint.size() + 1;
        // Mount points inside a volume are not listed by the platform: each
        // volume is reached by its drive letter.
        RunMountPoint(io, mountPoint, mode, speed);
    }
    return DefragError();
}

// Counts the file's runs and, if there are more than allowed, runs a mode-3 pass at full speed
// over the file's own path. It then counts again; the result tells whether the count is within
// allowedRuns, and *runs receives the last count.
UINT32 DefragmentFile(DefragIo& io, const WCHAR* filePath, UINT32 allowedRuns, UINT32* runs) {
    if (runs != nullptr) {
        *runs = 0;
    }
    UINT32 count = 0;
    UINT32 err =
        LocateFileClusters(io, filePath, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &count);
    if (err != ZQPRB_SUCCESS) {
        return err;
    }
    if (count > allowedRuns) {
        // The error is cleared for RunVolume, whose outcome is judged only by the second count.
        SetDefragError(ZQPRB_SUCCESS);
        RunVolume(io, filePath, 3, 100);
        err = LocateFileClusters(io, filePath, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                 &count);
        if (err != ZQPRB_SUCCESS) {
            return err;
        }
    }
    if (runs != nullptr) {
        *runs = count;
    }
    return count > allowedRuns ? ZQPRB_ERR_DEFRAG_EXCEED_MAXLCN : ZQPRB_SUCCESS;
}

}  // namespace kvprobe
