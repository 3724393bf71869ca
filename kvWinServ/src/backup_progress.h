// The counting of a full backup: the sectors it will send and when a progress
// row is due.
#pragma once

#include <kv/win_types.h>
#include <kvDiskProbe.h>

namespace kvws {

// A progress row is written after every 1,001st block sent; the count runs on
// across volumes.
constexpr UINT64 kProgressEveryBlocks = 1001;
constexpr bool ProgressDue(UINT64 blocksSent) {
    return blocksSent != 0 && blocksSent % kProgressEveryBlocks == 0;
}

// Whether a volume entry holds a disk's boot records rather than a volume.
bool IsBootRecordEntry(const TocVolume& volume);

// Sectors (512-byte units) a backup sends of one entry: a volume without a
// snapshot is read whole; a snapshot volume sends its used clusters, a
// boot-record entry none.
UINT64 EntrySectors(const TocDisk& disk, const TocVolume& volume, UINT32 usedClusters);

}  // namespace kvws
