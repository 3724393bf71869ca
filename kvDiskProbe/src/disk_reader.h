// The seam between the partition-table parsers and the disk they read: a
// physical disk opened through the platform, or in tests an image file.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

class DiskReader {
public:
    virtual ~DiskReader() = default;
    // Moves the read position to a byte offset from the start of the disk.
    virtual bool Seek(UINT64 offset) = 0;
    // Reads up to length bytes at the position; *done tells how many arrived.
    virtual bool Read(void* buffer, UINT32 length, UINT32* done) = 0;
};

// Sector sizes the parsers accept; any other refuses the disk.
bool IsSupportedSectorSize(UINT32 sectorSize);

constexpr UINT32 kUnitBytes = 512;
constexpr UINT32 kMaxSectorSize = 4096;

// Reads the 512-byte unit at a byte offset: seeks to the offset rounded down to
// the sector size, reads two sectors and copies the unit. Returns 0 or the
// internal code of the failure (999 for an unsupported sector size), logging
// seek and read failures.
UINT32 ReadUnit(DiskReader& reader, UINT32 sectorSize, UINT64 offset, BYTE (&unit)[kUnitBytes]);

}  // namespace kvprobe
