// The table of contents keeps LBAs and sector counts in the disk's own sectors;
// seeks, raw block reads and the stream header count 512-byte units.
#pragma once

#include <kv/win_types.h>

namespace kvws {

constexpr UINT32 kUnitBytes = 512;

// Disk sectors as 512-byte units; a sector size of 0 (unknown) is taken as 512.
constexpr UINT64 ToUnits512(UINT64 diskSectors, UINT32 sectorSize) {
    return sectorSize == 0 ? diskSectors : diskSectors * (sectorSize / kUnitBytes);
}

// Byte offset of a disk sector.
constexpr UINT64 SectorByteOffset(UINT64 diskSector, UINT32 sectorSize) {
    return ToUnits512(diskSector, sectorSize) * kUnitBytes;
}

// `bytes` rounded up to whole disk sectors: what a read of the drive itself must
// ask for. A sector size of 0 (unknown) is taken as 512.
constexpr UINT64 WholeSectorBytes(UINT64 bytes, UINT32 sectorSize) {
    const UINT64 sector = sectorSize == 0 ? kUnitBytes : sectorSize;
    return (bytes + sector - 1) / sector * sector;
}

}  // namespace kvws
