// Turning the probe's inventory into the table of contents.
#pragma once

#include <kvDiskProbe.h>

#include "inventory.h"

namespace kvprobe {

// What Windows tells of one mounted drive letter.
struct DriveLetterFacts {
    WCHAR letter;
    UINT32 diskNo;  // of the volume's single extent
    UINT64 start;   // extent start in bytes
    UINT64 length;  // extent length in bytes
    UINT32 clusterSize;
    UINT32 totalClusters;
    UINT64 freeBytes;
    UINT32 serial;
    const WCHAR* label;
};

// Gives the letter to the probed volume with exactly that extent. Returns 0, or
// 160008 (logged) when no probed volume matches.
UINT32 AssignDriveLetter(ProbeInventory& inventory, const DriveLetterFacts& facts);

// Zeroes the record and marks the reserved word of every volume.
void ResetToc(TocDataStruct& toc);

// Fills the record from the inventory (the record must be reset). Mode 1 leaves
// out removable disks, mode 2 keeps only them.
void FillTocFromInventory(const ProbeInventory& inventory, TocDataStruct& toc, UINT32 mode,
                          bool flaggedDisksAllowed);

}  // namespace kvprobe
