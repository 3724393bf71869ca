/*
 * Reads one 512-byte unit at any byte offset, even one off a sector boundary, by seeking to the
 * sector that holds the offset and reading two sectors into a per-thread buffer. Each failure
 * returns an internal code, and seek and read failures also write a diskio.log line naming the
 * failing step.
 */
#include "disk_reader.h"

#include <string.h>

#include "disk_log.h"
#include "log_codes.h"

namespace kvprobe {

bool IsSupportedSectorSize(UINT32 sectorSize) {
    return sectorSize == 512 || sectorSize == 1024 || sectorSize == 2048 || sectorSize == 4096;
}

UINT32 ReadUnit(DiskReader& reader, UINT32 sectorSize, UINT64 offset, BYTE (&unit)[kUnitBytes]) {
    if (!IsSupportedSectorSize(sectorSize)) {
        return KVZ_PARAM_INVALID;
    }
    // Example: offset 1000 with 512-byte sectors gives aligned 512 and skip 488. The unit then
    // spans bytes 488 to 999 of the read, which is why two sectors are read and not one.
    UINT64 aligned = offset - offset % sectorSize;
    UINT32 skip = static_cast<UINT32>(offset - aligned);
    if (!reader.Seek(aligned)) {
        WriteDiskLog(kLogSectorSeek, KVZ_DISK_IOCTL_SKBOOTSECT, nullptr);
        return KVZ_DISK_IOCTL_SKBOOTSECT;
    }
    // Sized for two sectors of the largest accepted size (8192 bytes), so any accepted size fits.
    // Each thread has its own copy.
    static thread_local BYTE buffer[2 * kMaxSectorSize];
    UINT32 done = 0;
    if (!reader.Read(buffer, 2 * sectorSize, &done)) {
        WriteDiskLog(kLogSectorRead, KVZ_DISK_IOCTL_RDBOOTSECT, nullptr);
        return KVZ_DISK_IOCTL_RDBOOTSECT;
    }
    // A reply longer than was asked is refused, and so is one too short to hold the whole unit
    // after the skip.
    if (done > 2 * sectorSize || done < skip + kUnitBytes) {
        WriteDiskLog(kLogSectorShort, KVZ_DISK_IOCTL_RDBOOTSECT, nullptr);
        return KVZ_DISK_IOCTL_RDBOOTSECT;
    }
    memcpy(unit, buffer + skip, kUnitBytes);
    return KVZ_SUCCESS;
}

}  // namespace kvprobe
