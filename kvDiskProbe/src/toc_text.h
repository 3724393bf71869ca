// The text table of contents (toc.toc, dsk.toc, new.toc).
#pragma once

#include <string>

#include <kvDiskProbe.h>

namespace kvprobe {

// The partition types that Windows mounts.
bool IsWindowsFsid(UINT32 fsid);

// A count of the disk's sectors in 512-byte units (a sector size of 0, not
// known, is taken as 512).
constexpr UINT64 SectorsAs512(UINT64 diskSectors, UINT32 sectorSize) {
    return sectorSize <= 512 ? diskSectors : diskSectors * (sectorSize / 512);
}

// The whole text of the table in a mode, with CR LF line ends.
std::string TocText(const TocDataStruct& toc, UINT32 mode);

}  // namespace kvprobe
