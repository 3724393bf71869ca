/*
 * Prepares the table-of-contents record for the binary file and makes one read back from it
 * usable. It also compares two byte sources chunk by chunk and marks disks from a selection
 * string. PrepareTocForFile and SanitizeTocFromFile both end in ResetRunTimeFields, so a record on
 * its way to a file and one coming from a file both carry zeroed run-time fields and the reserved
 * word.
 */
#include "toc_binary.h"

#include <string.h>

#include <win32/wtext.h>

namespace kvprobe {

namespace {

constexpr size_t kCompareChunk = 5000;

// Restores a volume slot to its at-rest state: the snapshot path, map-file offset, bitmap and
// change-map keys and used-cluster count are zeroed, and the reserved word is put back.
void ResetRunTimeFields(TocVolume& v) {
    memset(v.VssSnap, 0, sizeof v.VssSnap);
    v.Reserved = KV_TOC_RESERVED_WORD;
    v.MapFileOffset = 0;
    v.ClusterBitmap = 0;
    v.ChangeMap = 0;
    v.UsedClusters = 0;
}

template <size_t N>
void Terminate(WCHAR (&text)[N]) {
    // Overwrites the last unit, so a length scan over a field read from a file stops inside the
    // array even when the file gave no terminator.
    text[N - 1] = 0;
}

}  // namespace

void PrepareTocForFile(const TocDataStruct& live, TocDataStruct& file) {
    memcpy(&file, &live, sizeof file);
    // Every disk and volume slot is reset, including those past DiskCount and VolumeCount.
    for (TocDisk& disk : file.Disks) {
        for (TocVolume& volume : disk.Volumes) {
            ResetRunTimeFields(volume);
        }
    }
}

void SanitizeTocFromFile(TocDataStruct& toc) {
    // Clamped here because readers index by these counts. The loop below still walks every slot
    // whatever the count.
    if (toc.DiskCount > KV_TOC_MAX_DISKS) {
        toc.DiskCount = KV_TOC_MAX_DISKS;
    }
    for (TocDisk& disk : toc.Disks) {
        if (disk.VolumeCount > KV_TOC_MAX_VOLUMES) {
            disk.VolumeCount = KV_TOC_MAX_VOLUMES;
        }
        Terminate(disk.Signature);
        Terminate(disk.SerialNo);
        for (TocVolume& volume : disk.Volumes) {
            Terminate(volume.Name);
            Terminate(volume.Label);
            ResetRunTimeFields(volume);
        }
    }
}

bool ChunkedSourcesEqual(ChunkSource& a, ChunkSource& b) {
    // The two 5,000-byte buffers are static, so they stay off the stack, and thread_local, so
    // comparisons running on different threads never share them.
    static thread_local BYTE chunkA[kCompareChunk];
    static thread_local BYTE chunkB[kCompareChunk];
    for (;;) {
        // Zeroing before each read means bytes past a short read compare as zeros. For example, a
        // 5,003-byte source against a 5,000-byte one ends in a second round of 3 bytes against 0,
        // and the sources are equal only if those 3 bytes are zero.
        memset(chunkA, 0, sizeof chunkA);
        memset(chunkB, 0, sizeof chunkB);
        size_t gotA = a.Read(chunkA, kCompareChunk);
        size_t gotB = b.Read(chunkB, kCompareChunk);
        if (memcmp(chunkA, chunkB, kCompareChunk) != 0) {
            return false;
        }
        // Reached only when the chunks matched, so the first short read from either side ends the
        // comparison as equal.
        if (gotA < kCompareChunk || gotB < kCompareChunk) {
            return true;
        }
    }
}

void MarkSelected(TocDataStruct& toc, const WCHAR* selection) {
    if (selection == nullptr) {
        return;
    }
    size_t count = KvWcsLen(selection);
    // Only the first min(DiskCount, max disks) characters are used. With selection "1011" and
    // DiskCount 2, only disk 0 is marked. A '0' never clears a disk that is already selected.
    UINT32 disks = toc.DiskCount < KV_TOC_MAX_DISKS ? toc.DiskCount : KV_TOC_MAX_DISKS;
    if (count > disks) {
        count = disks;
    }
    for (size_t i = 0; i < count; ++i) {
        if (selection[i] == u'1') {
            toc.Disks[i].Selected = 1;
        }
    }
}

}  // namespace kvprobe
