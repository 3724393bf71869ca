/*
 * Probes one opened physical disk and records it and its volumes in the inventory. It takes the
 * disk kind from the bus facts, then reads sector 0 to set the partition style (none, MBR, GPT or
 * hybrid) and checks the GPT header in the next sector. A file system found in sector 0 makes the
 * whole disk one volume. Otherwise a boot-record volume covering the header sectors is stored
 * first. VolumeWalker then adds the GPT entries, followed by the MBR entries and any
 * extended-record chains, and each volume it stores raises the disk's volume count. The disk
 * record is stored last, after all its volumes.
 */
#include "disk_layout.h"

#include <string.h>

#include <win32/wformat.h>

#include "boot_sector.h"
#include "byte_order.h"
#include "disk_log.h"
#include "log_codes.h"

namespace kvprobe {

namespace {

// Each MBR entry holds its type at byte 4, its start LBA at byte 8 and its sector count at byte
// 12.
constexpr UINT32 kMbrTableOffset = 446;
constexpr UINT32 kMbrEntryBytes = 16;
// A GPT name is 36 UTF-16 units starting at entry byte 56; the label also gets a terminator at
// index 36.
constexpr UINT32 kGptNameUnits = 36;

struct GptHeader {
    UINT64 firstUsableLba;
    UINT64 entryLba;
    UINT32 entryCount;
    UINT32 entrySize;
    BYTE diskGuid[16];
};

// Reads the header fields little-endian from the sector at LBA 1.
GptHeader ParseGptHeader(const BYTE (&unit)[kUnitBytes]) {
    GptHeader header;
    header.firstUsableLba = ReadLe64(unit + 40);
    memcpy(header.diskGuid, unit + 56, 16);
    header.entryLba = ReadLe64(unit + 72);
    header.entryCount = ReadLe32(unit + 80);
    header.entrySize = ReadLe32(unit + 84);
    return header;
}

// A header is walked only when its partition array lies between the header and
// the first usable sector, inside the disk, with entries the walk can read.
bool IsWalkableGptHeader(const GptHeader& h, const DiskFacts& facts) {
    // Entry sizes must be 128 to 512 bytes and a multiple of 8.
    if (h.entrySize < 128 || h.entrySize > 512 || h.entrySize % 8 != 0) {
        return false;
    }
    if (h.entryCount > kMaxGptEntries) {
        return false;
    }
    // The sector size is nonzero here, because IsSupportedSectorSize was checked first. Example
    // with 512-byte sectors: an array at LBA 2 of 128 entries of 128 bytes takes 2 * 512 + 16,384
    // = 17,408 bytes, exactly 34 * 512, so a first usable LBA of 34 passes.
    UINT64 diskSectors = facts.capacity / facts.sectorSize;
    if (h.entryLba < 2 || h.firstUsableLba > diskSectors || h.entryLba >= h.firstUsableLba) {
        return false;
    }
    UINT64 arrayBytes = static_cast<UINT64>(h.entryCount) * h.entrySize;
    return h.entryLba * facts.sectorSize + arrayBytes <= h.firstUsableLba * facts.sectorSize;
}

// Prints bytes 440 to 443 from the highest down, which shows the little-endian signature as one
// hex number.
void FormatMbrSignature(const BYTE (&sector0)[kUnitBytes], WCHAR* out) {
    KvFormatW(out, kProbeTextUnits, u"%02X%02X%02X%02X", sector0[443], sector0[442], sector0[441],
              sector0[440]);
}

// The first three GUID fields are read little-endian; the last eight bytes are printed in stored
// order.
void FormatGuid(const BYTE* g, WCHAR* out) {
    KvFormatW(out, kProbeTextUnits, u"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
              static_cast<unsigned long>(ReadLe32(g)), ReadLe16(g + 4), ReadLe16(g + 6), g[8], g[9],
              g[10], g[11], g[12], g[13], g[14], g[15]);
}

// Adds volumes of one disk in the order they are found.
class VolumeWalker {
public:
    // The sector size is held as 64-bit, so offset products do not overflow.
    VolumeWalker(ProbeInventory& inventory, ProbedDisk& disk, DiskReader& reader)
        : inventory_(inventory), disk_(disk), reader_(reader), s_(disk.sectorSize) {}

    // A failed entry read ends the walk; the disk keeps the volumes added up to that point.
    UINT32 WalkGpt(const GptHeader& header) {
        for (UINT32 i = 0; i < header.entryCount; ++i) {
            BYTE entry[kUnitBytes];
            UINT64 offset = header.entryLba * s_ + static_cast<UINT64>(i) * header.entrySize;
            UINT32 err = ReadUnit(reader_, s_, offset, entry);
            if (err != KVZ_SUCCESS) {
                WriteDiskLog(kLogReadGptEntry, err, u"Disk %u, Vol %u", disk_.diskNo,
                             disk_.volumeCount);
                return err;
            }
            UINT64 firstLba = ReadLe64(entry + 32);
            UINT64 lastLba = ReadLe64(entry + 40);
            if (lastLba < firstLba) {
                continue;  // no sectors
            }
            ProbedVolume volume = NewVolume();
            volume.start = firstLba * s_;
            volume.length = (lastLba - firstLba + 1) * s_;
            for (UINT32 u = 0; u < kGptNameUnits; ++u) {
                volume.label[u] = ReadLe16(entry + 56 + 2 * u);
            }
            volume.label[kGptNameUnits] = 0;
            ClassifyGptPartition(entry, reader_, s_, volume.start, &volume.kind, &volume.fsCode,
                                 &volume.dataOffset);
            // A skipped entry uses no index, because the volume count rises only when a volume is
            // stored.
            if (volume.kind == kVolumeUnused || volume.start == 0 || volume.length == 0) {
                continue;
            }
            err = AddPartition(volume);
            if (err != KVZ_SUCCESS) {
                WriteDiskLog(kLogStoreGptPartition, err, u"Disk %u, Vol %u", disk_.diskNo,
                             volume.index);
                return err;
            }
        }
        return KVZ_SUCCESS;
    }

    // Walks the entries of a partition table (four in sector 0, two in an
    // extended boot record). extendedBase is the start of the outermost
    // extended partition, recordBase the start of the record holding the table.
    UINT32 WalkMbr(const BYTE (&record)[kUnitBytes], UINT32 entryCount, bool inSector0,
                   UINT64 extendedBase, UINT64 recordBase) {
        // In sector 0, extendedBase is 0, so an extended entry's LBA is absolute and becomes the
        // base for the whole chain. In a chain record, extended LBAs are relative to that base,
        // and other partitions are relative to the record. With 512-byte sectors and an extended
        // partition at LBA 2048 (base 1,048,576), a logical entry at LBA 63 starts at 1,080,832,
        // and a next link at LBA 4096 sits at 3,145,728.
        for (UINT32 e = 0; e < entryCount; ++e) {
            const BYTE* entry = record + kMbrTableOffset + e * kMbrEntryBytes;
            BYTE type = entry[4];
            UINT64 lba = ReadLe32(entry + 8);
            UINT64 sectors = ReadLe32(entry + 12);
            if (type == 0) {
                continue;
            }
            if (IsExtendedPartitionType(type)) {
                UINT64 nested = extendedBase + lba * s_;
                UINT32 err = WalkExtended(nested, inSector0 ? nested : extendedBase);
                if (err != KVZ_SUCCESS) {
                    return err;
                }
                continue;
            }
            ProbedVolume volume = NewVolume();
            volume.start = lba * s_ + recordBase;
            volume.length = sectors * s_;
            ClassifyMbrPartition(type, reader_, s_, volume.start, &volume.kind, &volume.fsCode,
                                 &volume.dataOffset);
            if (volume.kind == kVolumeUnused || volume.start == 0 || volume.length == 0) {
                continue;
            }
            UINT32 err = AddPartition(volume);
            if (err != KVZ_SUCCESS) {
                WriteDiskLog(kLogStoreMbrPartition, err, u"Disk %u, Vol %u", disk_.diskNo,
                             volume.index);
                return err;
            }
        }
        return KVZ_SUCCESS;
    }

private:
    // Stores the record itself as a one-sector boot-record volume before walking its two entries.
    UINT32 WalkExtended(UINT64 recordOffset, UINT64 extendedBase) {
        BYTE record[kUnitBytes];
        UINT32 err = ReadUnit(reader_, s_, recordOffset, record);
        if (err != KVZ_SUCCESS) {
            WriteDiskLog(kLogReadExtendedRecord, err, u"Disk %u, Vol %u", disk_.diskNo,
                         disk_.volumeCount);
            return err;
        }
        ProbedVolume volume = NewVolume();
        volume.kind = kVolumeBootRecord;
        volume.start = recordOffset;
        volume.length = s_;
        err = Add(volume);
        if (err != KVZ_SUCCESS) {
            WriteDiskLog(kLogStoreExtendedRecord, err, u"Disk %u, Vol %u", disk_.diskNo,
                         volume.index);
            return err;
        }
        // Each stored record uses one of the 52 slots, so a chain that loops ends there.
        return WalkMbr(record, 2, false, extendedBase, recordOffset);
    }

    // The index is the current volume count, which is the position the volume takes once stored.
    ProbedVolume NewVolume() const {
        ProbedVolume volume;
        memset(&volume, 0, sizeof volume);
        volume.diskNo = disk_.diskNo;
        volume.index = disk_.volumeCount;
        return volume;
    }

    // The first stored partition raises a no-partition disk to basic, and any dynamic volume makes
    // the disk dynamic. A removable disk otherwise stays removable.
    UINT32 AddPartition(ProbedVolume& volume) {
        volume.blocks64K = Blocks64KOf(volume.length);
        UINT32 err = Add(volume);
        if (err == KVZ_SUCCESS) {
            if (disk_.kind == kDiskNoPartition) {
                disk_.kind = kDiskBasic;
            }
            if (volume.kind == kVolumeDynamic) {
                disk_.kind = kDiskDynamic;
            }
        }
        return err;
    }

    UINT32 Add(const ProbedVolume& volume) {
        UINT32 err = StoreVolume(inventory_, volume);
        if (err == KVZ_SUCCESS) {
            ++disk_.volumeCount;
        }
        return err;
    }

    ProbeInventory& inventory_;
    ProbedDisk& disk_;
    DiskReader& reader_;
    UINT64 s_;
};

// Used for a disk with a file system in sector 0. A removable kind is kept, the signature is
// emptied, and the disk is stored before its single volume, which starts at 0 and spans the whole
// capacity.
UINT32 StoreSector0FileSystem(ProbeInventory& inventory, ProbedDisk& disk, UINT32 fsCode,
                              UINT64 dataOffset) {
    WriteDiskLog(kLogSector0FileSystem, KVZ_INFORMATION, u"Disk %u, MBR->HYBRID_SEC0", disk.diskNo);
    if (disk.kind != kDiskRemovable) {
        disk.kind = kDiskBasic;
    }
    disk.style = kStyleHybrid;
    disk.volumeCount = 1;
    disk.signature[0] = 0;
    UINT32 err = StoreDisk(inventory, disk);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogStoreSector0Disk, err, u"Disk %u", disk.diskNo);
        return err;
    }
    ProbedVolume volume;
    memset(&volume, 0, sizeof volume);
    volume.diskNo = disk.diskNo;
    volume.kind = kVolumeMbrOther;
    volume.fsCode = fsCode;
    volume.length = disk.capacity;
    volume.dataOffset = dataOffset;
    volume.blocks64K = Blocks64KOf(disk.capacity);
    err = StoreVolume(inventory, volume);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogStoreSector0Volume, err, u"Disk %u", disk.diskNo);
    }
    return err;
}

// Header size in sectors: at least 34 for GPT and 63 for hybrid, or the first usable LBA if it is
// larger; MBR always uses 63. A GPT first usable LBA of 2048 with 512-byte sectors gives a 1 MiB
// header volume.
UINT64 HeaderVolumeSectors(UINT32 style, UINT64 firstUsableLba) {
    if (style == kStyleGpt) {
        return firstUsableLba >= 34 ? firstUsableLba : 34;
    }
    if (style == kStyleHybrid) {
        return firstUsableLba >= 63 ? firstUsableLba : 63;
    }
    return 63;
}

}  // namespace

UINT32 DiskKindFromBus(const DiskFacts& facts, UINT32* kind) {
    *kind = kDiskNoPartition;
    // Bus types 0 and above 15 are refused. The listed types are always removable, and the rest
    // follow the media flag.
    if (facts.busType == 0 || facts.busType > 15) {
        WriteDiskLog(kLogDiskBusType, KVZ_DISK_INVALID_DISK, u"Disk %u", facts.diskNo);
        return KVZ_DISK_INVALID_DISK;
    }
    switch (facts.busType) {
        case 4:
        case 7:
        case 12:
        case 13:
        case 14:
        case 15:
            *kind = kDiskRemovable;
            break;
        default:
            *kind = facts.removableMedia ? kDiskRemovable : kDiskNoPartition;
            break;
    }
    return KVZ_SUCCESS;
}

UINT32 ProbeDiskLayout(ProbeInventory& inventory, const DiskFacts& facts, DiskReader& reader) {
    ProbedDisk disk;
    memset(&disk, 0, sizeof disk);
    disk.diskNo = facts.diskNo;
    disk.busType = facts.busType;
    disk.capacity = facts.capacity;
    disk.sectorSize = facts.sectorSize;
    disk.probed = true;
    UINT32 err = DiskKindFromBus(facts, &disk.kind);
    if (err != KVZ_SUCCESS) {
        return err;
    }
    if (!IsSupportedSectorSize(facts.sectorSize)) {
        WriteDiskLog(kLogDiskGeometry, KVZ_PARAM_INVALID, u"Disk %u", facts.diskNo);
        return KVZ_PARAM_INVALID;
    }
    const UINT32 s = facts.sectorSize;

    BYTE sector0[kUnitBytes];
    err = ReadUnit(reader, s, 0, sector0);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogDiskSector0, err, u"Disk %u", facts.diskNo);
        return err;
    }
    disk.style = kStyleMbr;
    // Without 0x55 0xAA at bytes 510 and 511, sector 0 holds no table.
    if (sector0[510] != 0x55 || sector0[511] != 0xAA) {
        disk.style = kStyleNone;
        WriteDiskLog(kLogMbrEmpty, KVZ_INFORMATION, u"Disk %u, MBR->EMPTY", facts.diskNo);
    }
    // A first entry of type 0xEE means GPT if the other three entries are empty, and hybrid if any
    // of them is used.
    if (disk.style == kStyleMbr && sector0[kMbrTableOffset + 4] == 0xEE) {
        bool othersEmpty = true;
        for (UINT32 e = 1; e < 4; ++e) {
            othersEmpty = othersEmpty && sector0[kMbrTableOffset + e * kMbrEntryBytes + 4] == 0;
        }
        disk.style = othersEmpty ? kStyleGpt : kStyleHybrid;
        WriteDiskLog(othersEmpty ? kLogMbrGpt : kLogMbrHybrid, KVZ_INFORMATION,
                     othersEmpty ? u"Disk %u, MBR->GPT" : u"Disk %u, MBR->HYBRID", facts.diskNo);
    }
    GptHeader gpt;
    memset(&gpt, 0, sizeof gpt);
    if (disk.style == kStyleGpt || disk.style == kStyleHybrid) {
        BYTE lba1[kUnitBytes];
        // LBA 1 starts at byte offset s.
        err = ReadUnit(reader, s, s, lba1);
        if (err != KVZ_SUCCESS) {
            WriteDiskLog(kLogGptHeaderRead, err, u"Disk %u", facts.diskNo);
            return err;
        }
        if (memcmp(lba1, "EFI PART", 8) != 0) {
            disk.style = kStyleNone;
            WriteDiskLog(kLogGptEmpty, KVZ_INFORMATION, u"Disk %u, GPT->EMPTY", facts.diskNo);
        } else {
            gpt = ParseGptHeader(lba1);
            if (!IsWalkableGptHeader(gpt, facts)) {
                // A header the walk cannot trust leaves the disk without table.
                disk.style = kStyleNone;
                WriteDiskLog(kLogGptEmpty, KVZ_INFORMATION, u"Disk %u, GPT->INVALID", facts.diskNo);
            }
        }
    }

    UINT64 dataOffset = 0;
    // A supported file system in the boot sector takes priority over any partition table found.
    UINT32 fsCode = DetectBootFs(sector0, s, &dataOffset);
    if (fsCode >= kFsNtfs && fsCode <= kFsFat16) {
        return StoreSector0FileSystem(inventory, disk, fsCode, dataOffset);
    }

    if (disk.style == kStyleNone) {
        err = StoreDisk(inventory, disk);
        if (err != KVZ_SUCCESS) {
            WriteDiskLog(kLogStoreEmptyDisk, err, u"Disk %u", facts.diskNo);
            return err;
        }
        WriteDiskLog(kLogEmptyDisk, kNoPartitionTableCode, u"Disk %u", facts.diskNo);
        return KVZ_SUCCESS;
    }
    if (disk.style == kStyleMbr) {
        FormatMbrSignature(sector0, disk.signature);
    } else {
        FormatGuid(gpt.diskGuid, disk.signature);
    }

    ProbedVolume header;
    memset(&header, 0, sizeof header);
    header.diskNo = facts.diskNo;
    header.kind = kVolumeBootRecord;
    // The header volume starts at 0, since the volume was zeroed.
    header.length = HeaderVolumeSectors(disk.style, gpt.firstUsableLba) * s;
    err = StoreVolume(inventory, header);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogStoreHeaderVolume, err, u"Disk %u", facts.diskNo);
        return err;
    }
    // Partitions then get indexes from 1.
    disk.volumeCount = 1;

    VolumeWalker walker(inventory, disk, reader);
    if (disk.style == kStyleGpt || disk.style == kStyleHybrid) {
        // Errors in the walks are logged inside them. The disk is still stored below with the
        // volumes added so far.
        walker.WalkGpt(gpt);
    }
    walker.WalkMbr(sector0, 4, true, 0, 0);

    err = StoreDisk(inventory, disk);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogStoreDisk, err, u"Disk %u", facts.diskNo);
    }
    return err;
}

}  // namespace kvprobe
