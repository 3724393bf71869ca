// 64 KiB block reads of volumes, snapshots and disks with the per-unit fall-back
// on unreadable sectors. Results are ZQPRB_* codes.
#pragma once

#include <kv/win_types.h>

#include "volume_io.h"

namespace kvprobe {

constexpr UINT32 kBlockBytes = 65536;

// pastEnd: how many bytes at the end of the range may lie past the device's
// end; a read cut short by no more than that there is complete, the missing
// bytes zero.
UINT32 ReadWithFallback(VolumeIo& io, HANDLE handle, INT64 offset, UINT32 length, UINT32 unit,
                        UINT32* badRead, BYTE* buffer, UINT32 pastEnd = 0);
UINT32 ReadUsedBlock(VolumeIo& io, HANDLE volume, const BYTE* bitmap, UINT32 bitCount,
                     UINT32 clusterSize, UINT32 firstCluster, UINT64 blockNo, BYTE* buffer,
                     UINT32* nextCluster, UINT64* nextBlock, UINT32* usedClusters, UINT32* reads,
                     UINT32* badRead);
UINT32 ReadRawBlock(VolumeIo& io, HANDLE device, UINT64 sectorCount, UINT64 firstSector,
                    UINT64 blockNo, UINT32* badRead, BYTE* buffer);

}  // namespace kvprobe
