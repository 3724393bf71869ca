// The scratch inventory of one table build: what the probe found on each
// physical disk, before it becomes the table of contents.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

constexpr UINT32 kMaxProbedDisks = 20;
constexpr UINT32 kMaxProbedVolumes = 52;
constexpr size_t kProbeTextUnits = 512;

enum PartitionStyle : UINT32 {
    kStyleNone = 0,
    kStyleMbr = 1,
    kStyleGpt = 2,
    kStyleHybrid = 3,  // also a file system in sector 0
};

enum DiskKind : UINT32 {
    kDiskNoPartition = 0,
    kDiskBasic = 1,
    kDiskRemovable = 2,
    kDiskFlagged = 3,  // admitted only with allow.iscsi; no disk is given this kind
    kDiskDynamic = 4,
};

enum VolumeKind : UINT32 {
    kVolumeUnused = 0,
    kVolumeBootRecord = 1,
    kVolumeMbrWindows = 2,
    kVolumeGptWindows = 3,
    kVolumeMbrExfatRefs = 4,
    kVolumeGptExfatRefs = 5,
    kVolumeMbrOther = 6,
    kVolumeGptOther = 7,
    kVolumeDynamic = 8,
};

enum BootFsCode : UINT32 {
    kFsNone = 0,
    kFsNtfs = 1,
    kFsExfat = 2,
    kFsFat32 = 3,
    kFsFat16 = 4,
    kFsOther = 5,
    kFsHfs = 6,
    kFsEfiSystem = 7,
    kFsRefs = 8,
};

struct ProbedDisk {
    bool probed;  // the probe of this disk number succeeded
    UINT32 diskNo;
    UINT32 busType;
    UINT32 style;
    UINT32 kind;
    UINT64 capacity;
    UINT32 sectorSize;
    WCHAR signature[kProbeTextUnits];
    UINT32 volumeCount;
    UINT64 endOffset;
};

struct ProbedVolume {
    UINT32 diskNo;
    UINT32 index;
    UINT32 kind;
    UINT64 start;
    UINT64 length;
    UINT64 freeBytes;
    WCHAR unusedText[kProbeTextUnits];
    WCHAR driveLetter[kProbeTextUnits];  // "%c:"
    WCHAR label[kProbeTextUnits];
    UINT32 fsCode;
    UINT64 dataOffset;
    UINT32 totalClusters;
    UINT32 clusterSize;
    UINT64 blocks64K;
    UINT32 serial;
};

struct ProbeInventory {
    UINT32 successCount;
    UINT32 highestDiskNo;
    ProbedDisk disks[kMaxProbedDisks];
    ProbedVolume volumes[kMaxProbedDisks][kMaxProbedVolumes];
};

// Stores a disk record in its slot; 1 (logged) for a disk number of 20 or more.
UINT32 StoreDisk(ProbeInventory& inventory, const ProbedDisk& disk);
// Stores a volume record in its slot; 1 (logged) for an index of 52 or more.
UINT32 StoreVolume(ProbeInventory& inventory, const ProbedVolume& volume);

inline UINT64 Blocks64KOf(UINT64 bytes) {
    return (bytes + 65535) / 65536;
}

}  // namespace kvprobe
