// The service's calls to the cluster-bitmap, file-extent and block-read half of
// the disk probe, in the shapes the backup loops use.
#pragma once

#include <kv/win_types.h>

namespace kvws {

constexpr UINT32 kBlockBytes = 65536;
constexpr UINT32 kCompressedRoom = 65617;

DWORD ProbeGetBitmap(const WCHAR* device, UINT64 frontOffset, UINT32 clusterSize, BYTE** bitmap,
                     UINT32* bitCount);
void ProbeFreeBitmap(BYTE** bitmap);
DWORD ProbeCountUsed(const BYTE* bitmap, UINT32 bitCount, UINT32* used);
// Clears the clusters of an open file from the bitmap.
DWORD ProbeClearFileClusters(HANDLE file, UINT64 frontOffset, UINT32 clusterSize, BYTE* bitmap,
                             UINT32 bitCount);
// One block of a snapshot with its used clusters read, the rest zero.
// Whether ProbeReadBlock of the block reads used clusters or fails: false when
// every cluster of the block is unused (it would be passed over), true when
// there are used ones or the cluster size or the bitmap does not allow a read.
bool ProbeBlockToRead(const BYTE* bitmap, UINT32 bitCount, UINT32 clusterSize, UINT64 block);
DWORD ProbeReadBlock(HANDLE volume, const BYTE* bitmap, UINT32 bitCount, UINT32 clusterSize,
                     UINT64 block, BYTE* buffer, UINT32* usedClusters, UINT32* reads,
                     UINT32* badRead);
// One block of raw 512-byte units of a range of a drive.
DWORD ProbeReadRawBlock(HANDLE device, UINT64 unitCount, UINT64 firstUnit, UINT64 block,
                        UINT32* badRead, BYTE* buffer);
// The first run of a file (byte offsets on its volume), its run and cluster counts.
DWORD ProbeLocateFile(const WCHAR* path, UINT64* runStart, UINT64* runEnd, UINT32* clusters,
                      UINT32* runs);
DWORD ProbeDefragFile(const WCHAR* path, UINT32* runs);
DWORD ProbeOpenPinned(const WCHAR* path, HANDLE* pinned);
DWORD ProbeClosePinned(HANDLE* pinned);

}  // namespace kvws
