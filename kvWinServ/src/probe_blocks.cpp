// The block half of the disk probe, as the service calls it.
#include "probe_blocks.h"

#include <kvDiskProbe.h>

#include <algorithm>

namespace kvws {

DWORD ProbeGetBitmap(const WCHAR* device, UINT64 frontOffset, UINT32 clusterSize, BYTE** bitmap,
                     UINT32* bitCount) {
    // The byte count the probe reports is dropped; callers keep only the bitmap and its bit count.
    UINT32 byteCount = 0;
    return ZQPRB_getbitmap(device, frontOffset, clusterSize, bitmap, bitCount, &byteCount);
}

void ProbeFreeBitmap(BYTE** bitmap) {
    ZQPRB_freebitmap(bitmap);
}

DWORD ProbeCountUsed(const BYTE* bitmap, UINT32 bitCount, UINT32* used) {
    UINT32 runs = 0;
    // The run count is dropped, and only the used-cluster count reaches the caller.
    return ZQPRB_getlcnmapcount(bitmap, bitCount, 0, used, &runs, nullptr, nullptr);
}

DWORD ProbeClearFileClusters(HANDLE file, UINT64 frontOffset, UINT32 clusterSize, BYTE* bitmap,
                             UINT32 bitCount) {
    UINT32 count = 0;
    // The probe's count output is dropped; the caller only sees the code.
    return ZQPRB_getlcnmap(file, frontOffset, clusterSize, 0, bitmap, bitCount, &count);
}

// A block covers kBlockBytes / clusterSize clusters, bits read low bit first in each byte: with
// 4096-byte clusters, perBlock is 16 and block 3 covers bits 48 to 63, bytes 6 and 7.
bool ProbeBlockToRead(const BYTE* bitmap, UINT32 bitCount, UINT32 clusterSize, UINT64 block) {
    // A zero size, a cluster larger than a block or a missing bitmap cannot be mapped to bits;
    // true matches a read that would fail.
    if (clusterSize == 0 || clusterSize > kBlockBytes || bitmap == nullptr) {
        return true;  // the read fails
    }
    const UINT64 perBlock = kBlockBytes / clusterSize;
    const UINT64 first = block * perBlock;
    if (first >= bitCount) {
        return true;  // past the bitmap: the read fails
    }
    // The last block may be short: with 4096-byte clusters and bitCount 50, block 3 checks only
    // bits 48 and 49.
    const UINT64 end = std::min<UINT64>(first + perBlock, bitCount);
    for (UINT64 cluster = first; cluster < end; ++cluster) {
        if ((bitmap[cluster / 8] >> (cluster % 8) & 1u) != 0) {
            return true;
        }
    }
    return false;
}

DWORD ProbeReadBlock(HANDLE volume, const BYTE* bitmap, UINT32 bitCount, UINT32 clusterSize,
                     UINT64 block, BYTE* buffer, UINT32* usedClusters, UINT32* reads,
                     UINT32* badRead) {
    UINT64 nextBlock = 0;
    // The next-block value the probe reports is dropped; ReadChangedBlock finds the next block
    // from the change map instead.
    return ZQPRB_readblock(volume, bitmap, bitCount, clusterSize, 0, block, buffer, nullptr,
                           &nextBlock, usedClusters, reads, badRead);
}

DWORD ProbeReadRawBlock(HANDLE device, UINT64 unitCount, UINT64 firstUnit, UINT64 block,
                        UINT32* badRead, BYTE* buffer) {
    return ZQPRB_readrawblock(device, unitCount, firstUnit, block, badRead, buffer);
}

DWORD ProbeLocateFile(const WCHAR* path, UINT64* runStart, UINT64* runEnd, UINT32* clusters,
                      UINT32* runs) {
    return ZQPRB_getlcnfile_dep(path, nullptr, nullptr, 1, runStart, runEnd, clusters, runs);
}

DWORD ProbeDefragFile(const WCHAR* path, UINT32* runs) {
    return ZQPRB_defragfile(path, 1, runs);
}

DWORD ProbeOpenPinned(const WCHAR* path, HANDLE* pinned) {
    return ZQPRB_OpenProtFileHandle(path, pinned);
}

DWORD ProbeClosePinned(HANDLE* pinned) {
    return ZQPRB_CloseProtFileHandle(pinned);
}

}  // namespace kvws
