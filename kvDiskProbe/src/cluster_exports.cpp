// The exports of cluster bitmaps, file extents, block reads and pinned files,
// run on the platform's devices.
#include <kvDiskProbe.h>

#include "block_reads.h"
#include "cluster_maps.h"
#include "volume_io.h"

using namespace kvprobe;

// Reads the volume's cluster bitmap through the platform's device calls; the result code is
// whatever ReadVolumeBitmap returns.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_getbitmap(const WCHAR* devicePath, UINT64 frontOffset,
                                             UINT32 clusterSize, BYTE** bitmap, UINT32* bitCount,
                                             UINT32* byteCount) {
    return ReadVolumeBitmap(PlatformIo(), devicePath, frontOffset, clusterSize, bitmap, bitCount,
                            byteCount);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_makebitmap(const WCHAR* volumePath, BYTE** bitmap,
                                              UINT32* bitCount, UINT32* byteCount) {
    return MakeEmptyBitmap(PlatformIo(), volumePath, bitmap, bitCount, byteCount);
}

// Always reports success, whatever FreeBitmap finds.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_freebitmap(BYTE** bitmap) {
    FreeBitmap(bitmap);
    return ZQPRB_SUCCESS;
}

// Marks a file's clusters into the caller's bitmap of bitCount bits; the call does not allocate
// that bitmap.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_getlcnmap(HANDLE file, UINT64 frontOffset, UINT32 clusterSize,
                                             UINT32 mode, BYTE* bitmap, UINT32 bitCount,
                                             UINT32* count) {
    return MarkFileClusters(PlatformIo(), file, frontOffset, clusterSize, mode, bitmap, bitCount,
                            count);
}

// Pure computation on the caller's bitmap: no device is opened, so PlatformIo is not passed.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_getlcnmapcount(const BYTE* bitmap, UINT32 bitCount, UINT32 room,
                                                  UINT32* setBits, UINT32* runs, UINT64* runStarts,
                                                  UINT64* runEnds) {
    return CountBitmapRuns(bitmap, bitCount, room, setBits, runs, runStarts, runEnds);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_getlcnfile_dep(const WCHAR* filePath, BYTE** bitmap,
                                                  UINT32* bitCount, UINT32 room, UINT64* runStarts,
                                                  UINT64* runEnds, UINT32* clustersUsed,
                                                  UINT32* runs) {
    return LocateFileClusters(PlatformIo(), filePath, bitmap, bitCount, room, runStarts, runEnds,
                              clustersUsed, runs);
}

// buffer must hold kBlockBytes, since the whole block is zeroed first. With nextCluster non-null,
// reading starts at firstCluster and nextCluster returns the cluster after the block; otherwise
// the start is blockNo × 65536 / clusterSize, e.g. block 3 at 4096-byte clusters starts at cluster
// 48 and covers 16 clusters.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_readblock(HANDLE volume, const BYTE* bitmap, UINT32 bitCount,
                                             UINT32 clusterSize, UINT32 firstCluster,
                                             UINT64 blockNo, BYTE* buffer, UINT32* nextCluster,
                                             UINT64* nextBlock, UINT32* usedClusters, UINT32* reads,
                                             UINT32* badRead) {
    return ReadUsedBlock(PlatformIo(), volume, bitmap, bitCount, clusterSize, firstCluster, blockNo,
                         buffer, nextCluster, nextBlock, usedClusters, reads, badRead);
}

// sectorCount and firstSector are in 512-byte units; a block past the range's end is refused, and
// a final partial block is read short with the rest left zero.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_readrawblock(HANDLE device, UINT64 sectorCount,
                                                UINT64 firstSector, UINT64 blockNo, UINT32* badRead,
                                                BYTE* buffer) {
    return ReadRawBlock(PlatformIo(), device, sectorCount, firstSector, blockNo, badRead, buffer);
}

// No pastEnd is passed, so it is 0: any short read counts as failure and is re-read one unit at a
// time.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_lowread(HANDLE handle, INT64 offset, UINT32 length, UINT32 unit,
                                           UINT32* badRead, BYTE* buffer) {
    return ReadWithFallback(PlatformIo(), handle, offset, length, unit, badRead, buffer);
}

// Both pinned-file exports run on the same PlatformIo and hand the pinned handle through the
// caller's pointer.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_OpenProtFileHandle(const WCHAR* filePath, HANDLE* pinned) {
    return OpenPinnedFile(PlatformIo(), filePath, pinned);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_CloseProtFileHandle(HANDLE* pinned) {
    return ClosePinnedFile(PlatformIo(), pinned);
}
