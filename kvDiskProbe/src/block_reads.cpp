// Block reads: used clusters of a 64 KiB block, raw sectors, and the read that
// falls back to one unit at a time when a sector cannot be read.
#include <string.h>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "block_reads.h"

namespace kvprobe {

namespace {

// Whether a read of `wanted` bytes that returned `done` took everything there
// is: all of it, or all but a tail of at most pastEnd bytes that lies past the
// device's end (then zeroed: nothing is there to read).
bool WholeOrToTheEnd(bool ok, DWORD done, UINT32 wanted, UINT32 pastEnd, BYTE* buffer) {
    if (!ok || done > wanted) {
        return false;
    }
    if (done == wanted) {
        return true;
    }
    if (wanted - done > pastEnd) {
        return false;
    }
    memset(buffer + done, 0, wanted - done);
    return true;
}

}  // namespace

UINT32 ReadWithFallback(VolumeIo& io, HANDLE handle, INT64 offset, UINT32 length, UINT32 unit,
                        UINT32* badRead, BYTE* buffer, UINT32 pastEnd) {
    if (badRead != nullptr) {
        *badRead = 0;
    }
    if (offset < 0) {
        offset = 0;
    }
    DWORD done = 0;
    bool ok = io.ReadAt(handle, offset, buffer, length, &done);
    if (WholeOrToTheEnd(ok, done, length, pastEnd, buffer)) {
        return ZQPRB_SUCCESS;
    }
    // Anything short of the whole run is read again the long way, so that a seek
    // that fails is told from a read that fails, and a read that fails is taken
    // one unit at a time.
    if (!io.Seek(handle, offset)) {
        return ZQPRB_ERR_READBLK_INVALID_DSEEK;
    }
    ok = io.Read(handle, buffer, length, &done);
    if (WholeOrToTheEnd(ok, done, length, pastEnd, buffer)) {
        return ZQPRB_SUCCESS;
    }
    if (badRead != nullptr) {
        *badRead = 1;
    }
    // Whatever the failed read left is not trusted: unreadable units and a
    // remainder shorter than a unit stay zero.
    memset(buffer, 0, length);
    if (unit == 0) {
        return ZQPRB_SUCCESS;
    }
    for (UINT64 at = 0; at + unit <= length; at += unit) {
        if (!io.Seek(handle, offset + static_cast<INT64>(at))) {
            return ZQPRB_ERR_READBLK_INVALID_DSEEK;
        }
        ok = io.Read(handle, buffer + at, unit, &done);
        if (!WholeOrToTheEnd(ok, done, unit, at + unit == length ? pastEnd : 0, buffer + at)) {
            memset(buffer + at, 0, unit);
        }
    }
    return ZQPRB_SUCCESS;
}

UINT32 ReadUsedBlock(VolumeIo& io, HANDLE volume, const BYTE* bitmap, UINT32 bitCount,
                     UINT32 clusterSize, UINT32 firstCluster, UINT64 blockNo, BYTE* buffer,
                     UINT32* nextCluster, UINT64* nextBlock, UINT32* usedClusters, UINT32* reads,
                     UINT32* badRead) {
    UINT64 first = firstCluster;
    if (nextCluster != nullptr) {
        *nextCluster = firstCluster;
    } else {
        if (nextBlock != nullptr) {
            *nextBlock = blockNo;
        }
        first = clusterSize == 0 ? 0 : blockNo * kBlockBytes / clusterSize;
    }
    if (usedClusters != nullptr) {
        *usedClusters = 0;
    }
    if (reads != nullptr) {
        *reads = 0;
    }
    // A block holds whole clusters: clusters above 64 KiB are not read here.
    if (clusterSize == 0 || clusterSize > kBlockBytes || bitmap == nullptr || buffer == nullptr ||
        first >= bitCount) {
        return ZQPRB_ERR_READBLK_INVALID_ADD;
    }
    UINT64 count = kBlockBytes / clusterSize;
    if (count > bitCount - first) {
        count = bitCount - first;
    }
    memset(buffer, 0, kBlockBytes);
    UINT32 used = 0;
    UINT32 done = 0;
    UINT64 c = 0;
    while (c < count) {
        if (!BitIsSet(bitmap, first + c)) {
            ++c;
            continue;
        }
        UINT64 runStart = c;
        while (c < count && BitIsSet(bitmap, first + c)) {
            ++c;
        }
        UINT64 runLength = c - runStart;
        // The bitmap's last unit may reach past the volume's end (the data area
        // of a FAT volume off a unit boundary ends inside it): what lies on the
        // volume is read, the rest stays zero.
        const UINT32 pastEnd = first + c == bitCount ? clusterSize - 1 : 0;
        UINT32 flag = 0;
        UINT32 err =
            ReadWithFallback(io, volume, static_cast<INT64>((first + runStart) * clusterSize),
                             static_cast<UINT32>(runLength * clusterSize), clusterSize, &flag,
                             buffer + runStart * clusterSize, pastEnd);
        if (flag != 0 && badRead != nullptr) {
            *badRead = 1;
        }
        if (err != ZQPRB_SUCCESS) {
            return err;
        }
        used += static_cast<UINT32>(runLength);
        ++done;
    }
    if (nextCluster != nullptr) {
        *nextCluster = static_cast<UINT32>(first + count);
    } else if (nextBlock != nullptr) {
        *nextBlock = blockNo + 1;
    }
    if (usedClusters != nullptr) {
        *usedClusters = used;
    }
    if (reads != nullptr) {
        *reads = done;
    }
    return ZQPRB_SUCCESS;
}

namespace {

// The device's sector size, the unit a read of a disk must be made of: 512
// when the device does not tell.
UINT32 DeviceSectorSize(VolumeIo& io, HANDLE device) {
    DISK_GEOMETRY geometry;
    memset(&geometry, 0, sizeof geometry);
    DWORD returned = 0;
    if (io.Control(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                   &returned) != ERROR_SUCCESS ||
        returned < sizeof geometry) {
        return 512;
    }
    const UINT32 size = geometry.BytesPerSector;
    return size >= 512 && size <= kBlockBytes && (size & (size - 1)) == 0 ? size : 512;
}

}  // namespace

UINT32 ReadRawBlock(VolumeIo& io, HANDLE device, UINT64 sectorCount, UINT64 firstSector,
                    UINT64 blockNo, UINT32* badRead, BYTE* buffer) {
    if (buffer == nullptr) {
        return ZQPRB_ERR_READBLK_INVALID_ADD;
    }
    memset(buffer, 0, kBlockBytes);
    const UINT64 rangeBytes = sectorCount * 512;
    const UINT64 inRange = blockNo * kBlockBytes;
    if (inRange >= rangeBytes) {
        return ZQPRB_ERR_READBLK_INVALID_ADD;
    }
    UINT64 length = rangeBytes - inRange < kBlockBytes ? rangeBytes - inRange : kBlockBytes;
    const INT64 offset = static_cast<INT64>(firstSector * 512 + inRange);
    DWORD done = 0;
    if (io.ReadAt(device, offset, buffer, static_cast<UINT32>(length), &done) && done == length) {
        if (badRead != nullptr) {
            *badRead = 0;
        }
        return ZQPRB_SUCCESS;
    }
    // A block that cannot be read whole is read again sector by sector, in the
    // disk's own sectors: a disk of larger sectors refuses a read of 512 bytes.
    UINT32 flag = 0;
    UINT32 err = ReadWithFallback(io, device, offset, static_cast<UINT32>(length),
                                  DeviceSectorSize(io, device), &flag, buffer);
    if (badRead != nullptr) {
        *badRead = flag;
    }
    return err;
}

}  // namespace kvprobe
