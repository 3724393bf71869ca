// File systems recognised from a partition's boot sector, and the partition
// type tables that turn a type into a volume kind.
#pragma once

#include <kv/win_types.h>

#include "disk_reader.h"

namespace kvprobe {

// BootFsCode of a boot sector; for FAT32 and FAT16 also the byte offset of the
// data area, computed with the disk's sector size.
UINT32 DetectBootFs(const BYTE (&sector)[kUnitBytes], UINT32 sectorSize, UINT64* dataOffset);

// Reads the boot sector at a byte offset and detects its file system; a failed
// read is logged and gives 0.
UINT32 DetectBootFsAt(DiskReader& reader, UINT32 sectorSize, UINT64 offset, UINT64* dataOffset);

// MBR type byte to volume kind and file-system code; types whose kind depends
// on the boot sector read it through the reader at start.
void ClassifyMbrPartition(BYTE type, DiskReader& reader, UINT32 sectorSize, UINT64 start,
                          UINT32* kind, UINT32* fsCode, UINT64* dataOffset);

// GPT partition type GUID (16 bytes as stored) to volume kind and code.
void ClassifyGptPartition(const BYTE* typeGuid, DiskReader& reader, UINT32 sectorSize, UINT64 start,
                          UINT32* kind, UINT32* fsCode, UINT64* dataOffset);

bool IsExtendedPartitionType(BYTE type);

// Byte offset of the FAT data area from a FAT boot sector: (FATs x FAT size +
// reserved sectors + root-folder sectors) x sector size; the FAT size is the
// 16-bit field for FAT16, else the 32-bit one. 0 for a sector size of 0.
UINT64 FatDataAreaOffset(const BYTE* sector, UINT32 sectorSize, bool fat16);

}  // namespace kvprobe
