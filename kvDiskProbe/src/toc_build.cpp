/*
 * Builds the table-of-contents record from the probe inventory. AssignDriveLetter writes what
 * Windows reports for a mounted letter into the matching probed volume. ResetToc zeroes the
 * record, and FillTocFromInventory copies the admitted disks into consecutive table slots. For
 * each volume, FillVolume turns byte extents into sector counts and NameVolume picks the image
 * name, file-system id and label from the volume's kind. The table carries whatever letter, label,
 * serial and cluster counts the inventory holds when the fill runs.
 */
#include "toc_build.h"

#include <string.h>

#include <win32/wformat.h>
#include <win32/wtext.h>

#include "data_area_units.h"
#include "disk_log.h"
#include "log_codes.h"

namespace kvprobe {

namespace {

// Partition-type codes written into a volume's FSID; a volume kind that gets none of them keeps 0.
constexpr UINT32 kFsidNtfs = 0x07;
constexpr UINT32 kFsidFat32 = 0x0C;
constexpr UINT32 kFsidFat16 = 0x06;
constexpr UINT32 kFsidLinux = 0x83;

bool IsWindowsKind(UINT32 kind) {
    return kind == kVolumeMbrWindows || kind == kVolumeGptWindows;
}

// Mode 1 rejects removable disks and mode 2 rejects every other kind. A flagged disk also needs
// flaggedDisksAllowed. Any other mode admits every kind.
bool AdmittedByMode(UINT32 kind, UINT32 mode, bool flaggedDisksAllowed) {
    if (kind == kDiskRemovable) {
        return mode != 1;
    }
    if (kind == kDiskFlagged) {
        return flaggedDisksAllowed && mode != 2;
    }
    return mode != 2;
}

// Only a basic status lets FillTocFromInventory fill the disk's volumes.
UINT32 DiskStatusOfKind(UINT32 kind) {
    if (kind == kDiskNoPartition) {
        return KV_DISK_STATUS_EMPTY;
    }
    return kind == kDiskDynamic ? KV_DISK_STATUS_DYNAMIC : KV_DISK_STATUS_BASIC;
}

// Image name, type, letter and label of one table volume.
void NameVolume(const ProbedVolume& probed, UINT32 tableDisk, UINT32 k, TocVolume& v) {
    const WCHAR* fixedLabel = nullptr;
    const WCHAR* pattern = u"d000%d-p000%d.bkp";
    v.FSID = 0;
    // A boot record at offset 0 gets only the disk number in its name, and its pattern is dropped
    // so the name is not overwritten below. Its FSID stays 0, which the text table relies on when
    // it finds "mbrec.img" in the name.
    if (probed.kind == kVolumeBootRecord && probed.start == 0) {
        KvFormatW(v.Name, KV_TOC_TEXT_UNITS, u"d000%d-mbrec.img", tableDisk);
        pattern = nullptr;
    } else if (IsWindowsKind(probed.kind)) {
        // FAT32 and FAT16 get their own codes; every other file system of a Windows kind is
        // written as the NTFS code.
        v.FSID = probed.fsCode == kFsFat32   ? kFsidFat32
                 : probed.fsCode == kFsFat16 ? kFsidFat16
                                             : kFsidNtfs;
        v.DriveLetter = probed.driveLetter[0];
    } else if (probed.kind >= kVolumeMbrExfatRefs && probed.kind <= kVolumeGptOther) {
        if (probed.fsCode == kFsExfat) {
            fixedLabel = u"ExFAT Partition";
        } else if (probed.fsCode == kFsOther) {
            v.FSID = kFsidLinux;
            fixedLabel = u"Linux Partition";
        } else if (probed.fsCode == kFsRefs) {
            fixedLabel = u"ReFS Partition";
        }
    } else {
        pattern = u"d000%d-b000%d.img";
    }
    if (pattern != nullptr) {
        // tableDisk is the table slot, not the Windows disk number. Slot 1, volume 2 with the
        // partition pattern gives "d0001-p0002.bkp".
        KvFormatW(v.Name, KV_TOC_TEXT_UNITS, pattern, tableDisk, k);
    }
    KvWcsCopy(v.Label, KV_TOC_TEXT_UNITS, fixedLabel != nullptr ? fixedLabel : probed.label);
}

void FillVolume(const ProbedVolume& probed, const ProbedDisk& disk, UINT32 tableDisk, UINT32 k,
                TocVolume& v) {
    // The caller only comes here with a nonzero sector size. Byte extents become whole sectors: a
    // start of 1,048,576 bytes on a 4,096-byte-sector disk gives Lba 256.
    UINT32 s = disk.sectorSize;
    v.VolNo = k;
    v.Lba = probed.start / s;
    v.NSect = probed.length / s;
    v.FreeSpace = probed.freeBytes;
    v.VolumeSerial = probed.serial;
    v.SectorSize = s;
    v.ClusterSize = probed.clusterSize;
    v.TotalClusters = probed.totalClusters;
    v.VolByteOffset = probed.dataOffset;
    v.Blocks64K = probed.blocks64K;
    NameVolume(probed, tableDisk, k, v);
}

}  // namespace

UINT32 AssignDriveLetter(ProbeInventory& inventory, const DriveLetterFacts& facts) {
    // An out-of-range disk number, an unprobed disk or a volume count of zero all fall through to
    // the logged failure.
    if (facts.diskNo < kMaxProbedDisks) {
        const ProbedDisk& disk = inventory.disks[facts.diskNo];
        UINT32 count = disk.volumeCount < kMaxProbedVolumes ? disk.volumeCount : kMaxProbedVolumes;
        for (UINT32 i = 0; disk.probed && i < count; ++i) {
            ProbedVolume& v = inventory.volumes[facts.diskNo][i];
            // Only an exact match on both start and length takes the letter. Overlapping extents
            // are skipped.
            if (v.start != facts.start || v.length != facts.length) {
                continue;
            }
            KvFormatW(v.driveLetter, kProbeTextUnits, u"%c:", facts.letter);
            v.freeBytes = facts.freeBytes;
            v.serial = facts.serial;
            KvWcsCopy(v.label, kProbeTextUnits, facts.label != nullptr ? facts.label : u"");
            v.clusterSize = facts.clusterSize;
            v.totalClusters = facts.totalClusters;
            bool windowsKind = IsWindowsKind(v.kind);
            // Windows kinds with a data-area offset get their cluster count recounted by
            // UnitsOfDataArea, in the same way ZQPRB_getvolinfo recounts FAT volumes.
            if (windowsKind && v.dataOffset != 0 && facts.clusterSize != 0) {
                v.totalClusters = static_cast<UINT32>(
                    UnitsOfDataArea(v.dataOffset, facts.clusterSize, facts.totalClusters));
            }
            // The 64K block count uses the extent length unless the clusters cover less. For
            // example, 4,096-byte clusters × 1,000 = 4,096,000 bytes is below a 4,100,000-byte
            // extent, so 4,096,000 is used.
            UINT64 size = v.length;
            UINT64 clusterBytes = static_cast<UINT64>(v.clusterSize) * v.totalClusters;
            if (windowsKind && clusterBytes != 0 && clusterBytes < v.length) {
                size = clusterBytes;
            }
            v.blocks64K = Blocks64KOf(size);
            return KVZ_SUCCESS;
        }
    }
    WriteDiskLog(kLogDriveNoMatch, KVZ_DISK_INVALID_DISK, u"%c:", facts.letter);
    return KVZ_DISK_INVALID_DISK;
}

void ResetToc(TocDataStruct& toc) {
    memset(&toc, 0, sizeof toc);
    for (TocDisk& disk : toc.Disks) {
        for (TocVolume& volume : disk.Volumes) {
            // memset leaves the reserved word zero, so it is written back into every slot.
            volume.Reserved = KV_TOC_RESERVED_WORD;
        }
    }
}

void FillTocFromInventory(const ProbeInventory& inventory, TocDataStruct& toc, UINT32 mode,
                          bool flaggedDisksAllowed) {
    UINT32 j = 0;
    // When no probe succeeded, the loop visits only slot 0, which the probed check then skips.
    UINT32 lastSlot = inventory.successCount > 0 ? inventory.highestDiskNo : 0;
    for (UINT32 slot = 0; slot <= lastSlot && slot < kMaxProbedDisks; ++slot) {
        const ProbedDisk& probed = inventory.disks[slot];
        if (!probed.probed) {
            continue;  // keeps the table dense: a failed probe leaves no record
        }
        // The limit is checked before admission. Once the table is full, the next probed disk ends
        // the fill with a log entry even if its mode would have rejected it.
        if (j == KV_TOC_MAX_DISKS) {
            WriteDiskLog(kLogTableLimit, KVZ_FAILURE,
                         u"Max Disks Exceeded! CurDiskNo %u, DiskCount %u", probed.diskNo,
                         inventory.highestDiskNo);
            break;
        }
        if (!AdmittedByMode(probed.kind, mode, flaggedDisksAllowed)) {
            continue;
        }
        TocDisk& disk = toc.Disks[j];
        KvWcsCopy(disk.Signature, KV_TOC_TEXT_UNITS, probed.signature);
        disk.BusType = probed.busType;
        disk.Capacity = probed.capacity;
        disk.WinDiskNo = probed.diskNo;
        // VolumeCount is copied as probed even when it exceeds the table's room or the disk is not
        // basic, while volumes are filled only for basic disks. Readers clamp it themselves.
        disk.VolumeCount = probed.volumeCount;
        disk.SectorSize = probed.sectorSize;
        disk.DiskStatus = DiskStatusOfKind(probed.kind);
        // A sector size of 0 would divide by zero in FillVolume, so such a disk gets no volumes.
        if (disk.DiskStatus == KV_DISK_STATUS_BASIC && probed.sectorSize != 0) {
            for (UINT32 k = 0; k < probed.volumeCount; ++k) {
                if (k == KV_TOC_MAX_VOLUMES) {
                    WriteDiskLog(kLogTableLimit, KVZ_FAILURE,
                                 u"Max Volumes Exceeded! CurDiskNo %u, VolCount %u", probed.diskNo,
                                 probed.volumeCount);
                    break;
                }
                // The inventory is indexed by probe slot, the table by the dense index j.
                FillVolume(inventory.volumes[slot][k], probed, j, k, disk.Volumes[k]);
            }
        }
        ++j;
    }
    toc.DiskCount = j;
}

}  // namespace kvprobe
