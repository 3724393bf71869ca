// The probe of one physical disk once it is open: its kind, partition style,
// signature and volumes, read through a DiskReader into the inventory.
#pragma once

#include <kv/win_types.h>

#include "disk_reader.h"
#include "inventory.h"

namespace kvprobe {

// What the device told about the disk before its sectors are read.
struct DiskFacts {
    UINT32 diskNo;
    UINT32 busType;
    bool removableMedia;
    UINT64 capacity;  // bytes
    UINT32 sectorSize;
};

// Largest GPT partition array the probe walks.
constexpr UINT32 kMaxGptEntries = 16384;

// Disk kind from the storage descriptor; 160008 (logged) for a bus type that
// is refused.
UINT32 DiskKindFromBus(const DiskFacts& facts, UINT32* kind);

// Probes the disk's tables and stores the disk and its volumes. Returns 0 or
// the internal code of the step that failed (logged).
UINT32 ProbeDiskLayout(ProbeInventory& inventory, const DiskFacts& facts, DiskReader& reader);

}  // namespace kvprobe
