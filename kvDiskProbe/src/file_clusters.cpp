// The clusters of one file: marked in a bitmap from its extents, and located as
// runs of byte offsets on its volume.
#include <stdlib.h>

#include <vector>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"
#include "data_area_units.h"

namespace kvprobe {

namespace {

struct DiskExtent {
    UINT64 lcn;
    UINT64 length;
};

// Every extent of the file with clusters on disk, asked one extent per call.
// False when the walk ends in anything but success or end-of-file (a file
// without clusters, or an empty tail), so that a failed walk is never taken
// for a shorter file.
bool ReadDiskExtents(VolumeIo& io, HANDLE file, std::vector<DiskExtent>& extents) {
    UINT64 vcn = 0;
    for (;;) {
        STARTING_VCN_INPUT_BUFFER input;
        input.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
        RETRIEVAL_POINTERS_BUFFER reply{};
        DWORD returned = 0;
        DWORD error = io.Control(file, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input, &reply,
                                 sizeof reply, &returned);
        if (error == ERROR_HANDLE_EOF) {
            return true;  // nothing from the asked cluster on: no clusters, or an empty tail
        }
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            return false;
        }
        if (reply.ExtentCount < 1) {
            return false;
        }
        UINT64 start = static_cast<UINT64>(reply.StartingVcn.QuadPart);
        UINT64 next = static_cast<UINT64>(reply.Extents[0].NextVcn.QuadPart);
        if (next < start || next <= vcn) {
            return false;  // a reply that does not advance the walk
        }
        if (reply.Extents[0].Lcn.QuadPart != -1 && next != start) {
            extents.push_back({static_cast<UINT64>(reply.Extents[0].Lcn.QuadPart), next - start});
        }
        vcn = next;
        if (error == ERROR_SUCCESS) {
            return true;
        }
    }
}

}  // namespace

UINT32 MarkFileClusters(VolumeIo& io, HANDLE file, UINT64 frontOffset, UINT32 clusterSize,
                        UINT32 mode, BYTE* bitmap, UINT32 bitCount, UINT32* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        return ZQPRB_ERR_GETLCN_INVALID_HANDLE;
    }
    if (clusterSize == 0 || bitmap == nullptr) {
        return ZQPRB_ERR_GETLCN_INVALID_LCN;
    }
    const DataAreaUnits units = DataAreaUnits::Of(frontOffset, clusterSize);
    std::vector<DiskExtent> extents;
    if (!ReadDiskExtents(io, file, extents) || extents.empty()) {
        return ZQPRB_ERR_GETLCN_INVALID_LCN;
    }
    UINT64 total = 0;
    for (const DiskExtent& extent : extents) {
        UINT64 first = units.FirstUnitOf(extent.lcn);
        UINT64 span = extent.length + units.straddle;  // units the extent overlaps
        if (first < extent.lcn || first > bitCount || span < extent.length ||
            span > bitCount - first) {
            return ZQPRB_ERR_GETLCN_INVALID_LCN;  // outside the bitmap: nothing changed
        }
        total += extent.length;
    }
    for (const DiskExtent& extent : extents) {
        const UINT64 first = units.FirstUnitOf(extent.lcn);
        const UINT64 last = units.LastUnitOf(extent.lcn + extent.length - 1);
        if (mode == 1) {
            // Every unit the file overlaps.
            for (UINT64 bit = first; bit <= last; ++bit) {
                SetBit(bitmap, bit);
            }
        } else {
            // Only units the extent covers whole: an edge unit it shares with
            // the cluster in front or behind stays as it was.
            for (UINT64 bit = first + units.straddle; bit + units.straddle <= last; ++bit) {
                ClearBit(bitmap, bit);
            }
        }
    }
    if (count != nullptr) {
        *count = static_cast<UINT32>(total);
    }
    return ZQPRB_SUCCESS;
}

WCHAR DriveLetterOfPath(const WCHAR* path) {
    if (path == nullptr || path[0] == 0) {
        return 0;
    }
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'.' && path[3] == u'\\') {
        return path[4];
    }
    return path[0];
}

UINT32 LocateFileClusters(VolumeIo& io, const WCHAR* filePath, BYTE** bitmap, UINT32* bitCount,
                          UINT32 room, UINT64* runStarts, UINT64* runEnds, UINT32* clustersUsed,
                          UINT32* runs) {
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    if (bitCount != nullptr) {
        *bitCount = 0;
    }
    if (clustersUsed != nullptr) {
        *clustersUsed = 0;
    }
    if (runs != nullptr) {
        *runs = 0;
    }
    WCHAR letter = DriveLetterOfPath(filePath);
    if (letter == 0) {
        return ZQPRB_ERR_GETLCN_INVALID_HANDLE;
    }
    WCHAR volumeDevice[8] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
    HANDLE file = io.Open(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) {
        return ZQPRB_ERR_GETLCN_INVALID_HANDLE;
    }
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 dataOffset = 0;
    UINT32 err = io.VolumeGeometry(volumeDevice, &clusterSize, &total, &dataOffset);
    if (err != ZQPRB_SUCCESS) {
        io.Close(file);
        return err;
    }
    // The file's clusters by their number in the data area: its runs are runs of
    // clusters, whatever units the clusters straddle.
    BYTE* clusterMap =
        static_cast<BYTE*>(calloc(BytesForBits(total) == 0 ? 1 : BytesForBits(total), 1));
    if (clusterMap == nullptr) {
        io.Close(file);
        return ZQPRB_ERR_GETLCN_ERR_NOMEM;
    }
    UINT32 used = 0;
    err = MarkFileClusters(io, file, 0, clusterSize, 1, clusterMap, total, &used);
    io.Close(file);
    if (err != ZQPRB_SUCCESS) {
        free(clusterMap);
        return err;
    }
    UINT32 setBits = 0;
    UINT32 runCount = 0;
    err = CountBitmapRuns(clusterMap, total, room, &setBits, &runCount, runStarts, runEnds);
    if (err != ZQPRB_SUCCESS) {
        free(clusterMap);
        return err;
    }
    // Cluster c of the data area begins dataOffset + c x cluster size bytes into the volume.
    UINT32 written = runCount < room ? runCount : room;
    for (UINT32 k = 0; k < written; ++k) {
        if (runStarts != nullptr) {
            runStarts[k] = dataOffset + runStarts[k] * clusterSize;
        }
        if (runEnds != nullptr) {
            runEnds[k] = dataOffset + runEnds[k] * clusterSize;
        }
    }
    if (bitmap != nullptr) {
        // Handed out as units from the volume's first byte, as the volume's bitmap is.
        BYTE* map =
            static_cast<BYTE*>(calloc(BytesForBits(total) == 0 ? 1 : BytesForBits(total), 1));
        if (map == nullptr) {
            free(clusterMap);
            return ZQPRB_ERR_GETLCN_ERR_NOMEM;
        }
        const DataAreaUnits units = DataAreaUnits::Of(dataOffset, clusterSize);
        for (UINT64 c = 0; c < total; ++c) {
            if (!BitIsSet(clusterMap, c)) {
                continue;
            }
            for (UINT64 unit = units.FirstUnitOf(c); unit <= units.LastUnitOf(c) && unit < total;
                 ++unit) {
                SetBit(map, unit);
            }
        }
        *bitmap = map;
        if (bitCount != nullptr) {
            *bitCount = total;
        }
    }
    free(clusterMap);
    if (clustersUsed != nullptr) {
        *clustersUsed = setBits;
    }
    if (runs != nullptr) {
        *runs = runCount;
    }
    return room != 0 && runCount > room ? ZQPRB_ERR_GETLCN_TOO_MANY_LCN : ZQPRB_SUCCESS;
}

}  // namespace kvprobe
