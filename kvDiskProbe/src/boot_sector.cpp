/*
 * Turns partition-table entries into a volume kind and a file-system code. MBR type bytes go
 * through a switch and GPT type GUIDs through a table of stored GUIDs, and both give a fixed kind
 * for most entries. For the few types that say nothing of the file system, DetectBootFsAt reads
 * the partition's first sector through the DiskReader, DetectBootFs matches signature bytes at
 * fixed positions, and KindByBootFs folds that code into a Windows, exFAT/ReFS or other kind. Only
 * FAT32 and FAT16 also yield the data area's byte offset; every other path leaves it 0.
 */
#include "boot_sector.h"

#include <string.h>

#include "byte_order.h"
#include "disk_log.h"
#include "inventory.h"
#include "log_codes.h"

namespace kvprobe {

namespace {

// Callers pass the MBR or the GPT trio of kinds, so one mapping serves both tables; kFsNone,
// kFsOther and any code not listed fall to otherKind.
UINT32 KindByBootFs(UINT32 fsCode, UINT32 windowsKind, UINT32 exfatKind, UINT32 otherKind) {
    switch (fsCode) {
        case kFsNtfs:
        case kFsFat32:
        case kFsFat16:
            return windowsKind;
        case kFsExfat:
        case kFsRefs:
            return exfatKind;
        default:
            return otherKind;
    }
}

// byBootSector set means kind and fsCode are ignored and the boot sector decides both.
struct GptType {
    BYTE guid[16];
    UINT32 kind;
    UINT32 fsCode;
    bool byBootSector;
};

// Type GUIDs in their stored (mixed-endian) byte order.
constexpr GptType kGptTypes[] = {
    {{0}, kVolumeUnused, kFsNone, false},
    // 024DEE41-33E7-11D3-9D69-0008C781F39F MBR partition scheme
    {{0x41, 0xEE, 0x4D, 0x02, 0xE7, 0x33, 0xD3, 0x11, 0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3,
      0x9F},
     kVolumeGptOther,
     kFsNone,
     false},
    // 21686148-6449-6E6F-744E-656564454649 BIOS boot
    {{0x48, 0x61, 0x68, 0x21, 0x49, 0x64, 0x6F, 0x6E, 0x74, 0x4E, 0x65, 0x65, 0x64, 0x45, 0x46,
      0x49},
     kVolumeGptOther,
     kFsNone,
     false},
    // C12A7328-F81F-11D2-BA4B-00A0C93EC93B EFI system
    {{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9,
      0x3B},
     kVolumeGptOther,
     kFsEfiSystem,
     false},
    // E3C9E316-0B5C-4DB8-817D-F92DF00215AE Microsoft reserved
    {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15,
      0xAE},
     kVolumeGptOther,
     kFsEfiSystem,
     false},
    // DE94BBA4-06D1-4D40-A16A-BFD50179D6AC Windows recovery
    {{0xA4, 0xBB, 0x94, 0xDE, 0xD1, 0x06, 0x40, 0x4D, 0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6,
      0xAC},
     kVolumeGptOther,
     kFsEfiSystem,
     false},
    // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 Microsoft basic data
    {{0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99,
      0xC7},
     kVolumeGptOther,
     kFsNone,
     true},
    // 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3 LDM metadata
    {{0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42, 0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF,
      0xB3},
     kVolumeDynamic,
     kFsNone,
     false},
    // AF9B60A0-1431-4F62-BC68-3311714A69AD LDM data
    {{0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F, 0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69,
      0xAD},
     kVolumeDynamic,
     kFsNone,
     false},
    // A19D880F-05FC-4D3B-A006-743F0F84911E Linux RAID
    {{0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D, 0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91,
      0x1E},
     kVolumeGptOther,
     kFsOther,
     false},
    // 0657FD6D-A4AB-43C4-84E5-0933C84B4F4F Linux swap
    {{0x6D, 0xFD, 0x57, 0x06, 0xAB, 0xA4, 0xC4, 0x43, 0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F,
      0x4F},
     kVolumeGptOther,
     kFsOther,
     false},
    // E6D6D379-F507-44C2-A23C-238F2A3DF928 Linux LVM
    {{0x79, 0xD3, 0xD6, 0xE6, 0x07, 0xF5, 0xC2, 0x44, 0xA2, 0x3C, 0x23, 0x8F, 0x2A, 0x3D, 0xF9,
      0x28},
     kVolumeGptOther,
     kFsOther,
     false},
    // 8DA63339-0007-60C0-C436-083AC8230908 Linux reserved
    {{0x39, 0x33, 0xA6, 0x8D, 0x07, 0x00, 0xC0, 0x60, 0xC4, 0x36, 0x08, 0x3A, 0xC8, 0x23, 0x09,
      0x08},
     kVolumeGptOther,
     kFsOther,
     false},
    // 48465300-0000-11AA-AA11-00306543ECAC Apple HFS+
    {{0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11, 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC,
      0xAC},
     kVolumeGptOther,
     kFsHfs,
     false},
};

}  // namespace

// Fields are read at fixed boot-sector offsets. Example (FAT16, sectorSize 512): FAT size 256, 2
// FATs, 1 reserved sector and 512 root entries give rootSectors = (16384 + 511) / 512 = 32, so the
// offset is (2 × 256 + 1 + 32) × 512 = 279040. A root-entry count of 0 adds no sectors.
UINT64 FatDataAreaOffset(const BYTE* s, UINT32 sectorSize, bool fat16) {
    // Guards the division in rootSectors.
    if (sectorSize == 0) {
        return 0;
    }
    UINT64 fatSize = fat16 ? ReadLe16(s + 22) : ReadLe32(s + 36);
    UINT64 fatCount = s[16];
    UINT64 reservedSectors = ReadLe16(s + 14);
    UINT64 rootEntries = ReadLe16(s + 17);
    UINT64 rootSectors = (rootEntries * 32 + sectorSize - 1) / sectorSize;
    return (fatCount * fatSize + reservedSectors + rootSectors) * sectorSize;
}

// dataOffset is cleared first, so it is non-zero only when a FAT label matches.
UINT32 DetectBootFs(const BYTE (&sector)[kUnitBytes], UINT32 sectorSize, UINT64* dataOffset) {
    *dataOffset = 0;
    const BYTE* oemName = sector + 3;
    // The order of checks matters: the OEM-name signatures are tried before the FAT labels at
    // offsets 82 and 54, and the first match wins.
    if (memcmp(oemName, "ReFS", 4) == 0) {
        return kFsRefs;
    }
    if (memcmp(oemName, "NTFS    ", 8) == 0) {
        return kFsNtfs;
    }
    if (memcmp(oemName, "EXFAT   ", 8) == 0) {
        return kFsExfat;
    }
    if (memcmp(sector + 82, "FAT32", 5) == 0) {
        *dataOffset = FatDataAreaOffset(sector, sectorSize, false);
        return kFsFat32;
    }
    if (memcmp(sector + 54, "FAT16", 5) == 0) {
        *dataOffset = FatDataAreaOffset(sector, sectorSize, true);
        return kFsFat16;
    }
    // A sector matching no signature is kFsOther unless its OEM name is exactly "MSDOS5.0", which
    // gives kFsNone.
    return memcmp(oemName, "MSDOS5.0", 8) == 0 ? kFsNone : kFsOther;
}

UINT32 DetectBootFsAt(DiskReader& reader, UINT32 sectorSize, UINT64 offset, UINT64* dataOffset) {
    *dataOffset = 0;
    BYTE sector[kUnitBytes];
    // A failed read is logged under kLogBootSectorRead and gives kFsNone with dataOffset still 0,
    // so the caller classifies the partition as though no file system was found.
    UINT32 err = ReadUnit(reader, sectorSize, offset, sector);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogBootSectorRead, err, nullptr);
        return kFsNone;
    }
    return DetectBootFs(sector, sectorSize, dataOffset);
}

// True only for the fixed set of type bytes listed; every other byte is false.
bool IsExtendedPartitionType(BYTE type) {
    switch (type) {
        case 0x05:
        case 0x0F:
        case 0x22:
        case 0xCF:
        case 0xD5:
        case 0xE1:
        case 0xE4:
            return true;
        default:
            return false;
    }
}

// fsCode and dataOffset are reset before the switch, so every branch that does not set them
// reports kFsNone and offset 0.
void ClassifyMbrPartition(BYTE type, DiskReader& reader, UINT32 sectorSize, UINT64 start,
                          UINT32* kind, UINT32* fsCode, UINT64* dataOffset) {
    *dataOffset = 0;
    *fsCode = kFsNone;
    switch (type) {
        case 0x00:
        case 0xEE:
            *kind = kVolumeUnused;
            return;
        // Only these types read the disk: the boot sector at start decides both fsCode and kind.
        case 0x04:
        case 0x06:
        case 0x07:
        case 0x0B:
        case 0x0C:
        case 0x0E:
            *fsCode = DetectBootFsAt(reader, sectorSize, start, dataOffset);
            *kind = KindByBootFs(*fsCode, kVolumeMbrWindows, kVolumeMbrExfatRefs, kVolumeMbrOther);
            return;
        // This type and the unused types never touch the reader.
        case 0x42:
            *kind = kVolumeDynamic;
            return;
        case 0x82:
        case 0x83:
        case 0x86:
        case 0x8E:
        case 0xFD:
        case 0xFE:
            *kind = kVolumeMbrOther;
            *fsCode = kFsOther;
            return;
        case 0xAF:
            *kind = kVolumeMbrOther;
            *fsCode = kFsHfs;
            return;
        case 0xEF:
            *kind = kVolumeMbrOther;
            *fsCode = kFsEfiSystem;
            return;
        default:  // 0x01 and every type without a rule
            *kind = kVolumeMbrOther;
            return;
    }
}

// The table is scanned in order and the first GUID that matches all 16 bytes decides; an unknown
// GUID falls through to kVolumeGptOther with kFsNone.
void ClassifyGptPartition(const BYTE* typeGuid, DiskReader& reader, UINT32 sectorSize, UINT64 start,
                          UINT32* kind, UINT32* fsCode, UINT64* dataOffset) {
    *dataOffset = 0;
    for (const GptType& type : kGptTypes) {
        if (memcmp(type.guid, typeGuid, 16) != 0) {
            continue;
        }
        // Only entries flagged byBootSector cost a disk read; the others copy the table's kind and
        // code.
        if (type.byBootSector) {
            *fsCode = DetectBootFsAt(reader, sectorSize, start, dataOffset);
            *kind = KindByBootFs(*fsCode, kVolumeGptWindows, kVolumeGptExfatRefs, kVolumeGptOther);
        } else {
            *kind = type.kind;
            *fsCode = type.fsCode;
        }
        return;
    }
    *kind = kVolumeGptOther;
    *fsCode = kFsNone;
}

}  // namespace kvprobe
