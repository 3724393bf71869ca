// Cluster bitmaps of volumes and snapshots, the clusters of one file, their runs,
// and pinned files. Each function is the body of the export of the same purpose,
// run on a VolumeIo; results are ZQPRB_* codes.
#pragma once

#include <kv/win_types.h>

#include "volume_io.h"

namespace kvprobe {

// One reply of the volume bitmap request holds at most this many bits.
constexpr UINT32 kBitmapReplyBits = 524288;

UINT32 ReadVolumeBitmap(VolumeIo& io, const WCHAR* devicePath, UINT64 frontOffset,
                        UINT32 clusterSize, BYTE** bitmap, UINT32* bitCount, UINT32* byteCount);
UINT32 MakeEmptyBitmap(VolumeIo& io, const WCHAR* volumePath, BYTE** bitmap, UINT32* bitCount,
                       UINT32* byteCount);
void FreeBitmap(BYTE** bitmap);

UINT32 MarkFileClusters(VolumeIo& io, HANDLE file, UINT64 frontOffset, UINT32 clusterSize,
                        UINT32 mode, BYTE* bitmap, UINT32 bitCount, UINT32* count);
UINT32 CountBitmapRuns(const BYTE* bitmap, UINT32 bitCount, UINT32 room, UINT32* setBits,
                       UINT32* runs, UINT64* runStarts, UINT64* runEnds);
UINT32 LocateFileClusters(VolumeIo& io, const WCHAR* filePath, BYTE** bitmap, UINT32* bitCount,
                          UINT32 room, UINT64* runStarts, UINT64* runEnds, UINT32* clustersUsed,
                          UINT32* runs);

UINT32 OpenPinnedFile(VolumeIo& io, const WCHAR* filePath, HANDLE* pinned);
UINT32 ClosePinnedFile(VolumeIo& io, HANDLE* pinned);

// The drive letter a file path names: its first character, or the fifth after
// "\\.\"; 0 when the path is too short.
WCHAR DriveLetterOfPath(const WCHAR* path);

}  // namespace kvprobe
