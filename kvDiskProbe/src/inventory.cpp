/*
 * Copies probed disk and volume records into the fixed slots of a ProbeInventory, indexed by disk
 * number and volume index. Any index past the array bounds is refused and logged.
 */
#include "inventory.h"

#include "disk_log.h"
#include "log_codes.h"

namespace kvprobe {

UINT32 StoreDisk(ProbeInventory& inventory, const ProbedDisk& disk) {
    if (disk.diskNo >= kMaxProbedDisks) {
        WriteDiskLog(kLogStoreDiskRange, KVZ_FAILURE, u"Max Disks Exceeded, Disk %u", disk.diskNo);
        return KVZ_FAILURE;
    }
    // The slot is overwritten whole, so storing the same disk number twice keeps the later record.
    inventory.disks[disk.diskNo] = disk;
    return KVZ_SUCCESS;
}

UINT32 StoreVolume(ProbeInventory& inventory, const ProbedVolume& volume) {
    // Both indexes are checked, because a disk number of 20 or more would also overrun the outer
    // array.
    if (volume.diskNo >= kMaxProbedDisks || volume.index >= kMaxProbedVolumes) {
        WriteDiskLog(kLogStoreVolumeRange, KVZ_FAILURE, u"Max Volumes Exceeded, Disk %u, Vol %u",
                     volume.diskNo, volume.index);
        return KVZ_FAILURE;
    }
    inventory.volumes[volume.diskNo][volume.index] = volume;
    return KVZ_SUCCESS;
}

}  // namespace kvprobe
