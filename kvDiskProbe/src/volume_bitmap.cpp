// The cluster bitmap of a volume or snapshot device, read in chunks of at most
// 524,288 bits, as cluster-sized units from the volume's first byte: the units
// in front of a FAT data area are set, and a used cluster sets every unit it
// overlaps.
#include <stdlib.h>
#include <string.h>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"
#include "data_area_units.h"

namespace kvprobe {

namespace {

// Reply header: two 64-bit fields, with the bitmap size at offset 8. The buffer holds the header
// plus one chunk of bits.
constexpr DWORD kBitmapHead = 16;  // StartingLcn, BitmapSize
constexpr DWORD kBitmapReplyBytes = kBitmapHead + kBitmapReplyBits / 8;

template <typename T>
void Clear(T* value) {
    if (value != nullptr) {
        *value = 0;
    }
}

// Copies the bytes out, so the reply offset needs no alignment.
UINT64 ReadU64(const BYTE* at) {
    UINT64 value;
    memcpy(&value, at, sizeof value);
    return value;
}

// Sets the units of every used file-system cluster j in a buffer whose
// leading units are already set.
void CopyBehindPrefix(const BYTE* fsBits, UINT64 fsBitCount, BYTE* out,
                      const DataAreaUnits& units) {
    // Each set file-system bit sets every unit from its first to its last, so a cluster straddling
    // two units sets both. The work grows with the file-system bit count.
    for (UINT64 j = 0; j < fsBitCount; ++j) {
        if (BitIsSet(fsBits, j)) {
            for (UINT64 unit = units.FirstUnitOf(j); unit <= units.LastUnitOf(j); ++unit) {
                SetBit(out, unit);
            }
        }
    }
}

}  // namespace

UINT32 ReadVolumeBitmap(VolumeIo& io, const WCHAR* devicePath, UINT64 frontOffset,
                        UINT32 clusterSize, BYTE** bitmap, UINT32* bitCount, UINT32* byteCount) {
    // Outputs are cleared first, so every error return leaves a null map and zero counts.
    Clear(bitmap);
    Clear(bitCount);
    Clear(byteCount);
    // A missing output pointer is reported as an invalid map, before the device is opened.
    if (clusterSize == 0 || bitmap == nullptr) {
        return ZQPRB_ERR_GETMAP_INVALID_MAP;
    }
    if (devicePath == nullptr) {
        return ZQPRB_ERR_GETMAP_INVALID_HANDLE;
    }
    HANDLE device = io.Open(devicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (device == INVALID_HANDLE_VALUE) {
        return ZQPRB_ERR_GETMAP_INVALID_HANDLE;
    }
    BYTE* reply = static_cast<BYTE*>(malloc(kBitmapReplyBytes));
    if (reply == nullptr) {
        io.Close(device);
        return ZQPRB_ERR_GETMAP_NOMEM;
    }
    // With no leading units, prefixed is never allocated and the file system's bitmap is returned
    // as it came.
    const DataAreaUnits units = DataAreaUnits::Of(frontOffset, clusterSize);
    const UINT64 prefix = units.Leading();
    BYTE* fsBits = nullptr;    // the file system's bitmap
    BYTE* prefixed = nullptr;  // with the prefix, when there is one
    UINT64 capacity = 0;       // bytes of fsBits
    UINT64 copied = 0;         // bytes copied into fsBits
    UINT64 runningBits = 0;
    UINT64 start = 0;
    UINT32 result = ZQPRB_SUCCESS;
    for (;;) {
        STARTING_LCN_INPUT_BUFFER input;
        input.StartingLcn.QuadPart = static_cast<LONGLONG>(start);
        DWORD returned = 0;
        DWORD error = io.Control(device, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, reply,
                                 kBitmapReplyBytes, &returned);
        // Any other error, or a reply too short to hold its header, ends the loop. If nothing was
        // copied yet, the function returns an invalid map.
        if ((error != ERROR_SUCCESS && error != ERROR_MORE_DATA) || returned < kBitmapHead) {
            break;
        }
        // The size in the first reply decides the capacity of the whole map. calloc gets at least
        // one byte even for a size of 0.
        const UINT64 bitmapSize = ReadU64(reply + 8);
        if (fsBits == nullptr) {
            capacity = BytesForBits(static_cast<UINT32>(bitmapSize));
            fsBits = static_cast<BYTE*>(calloc(capacity == 0 ? 1 : capacity, 1));
            if (fsBits == nullptr) {
                result = ZQPRB_ERR_GETMAP_NOMEM;
                break;
            }
            if (prefix != 0) {
                // Room for the file-system bits plus the leading units, whose bits are all set
                // before any cluster is copied.
                prefixed = static_cast<BYTE*>(calloc(capacity + BytesForBits(prefix), 1));
                if (prefixed == nullptr) {
                    result = ZQPRB_ERR_GETMAP_NOMEM;
                    break;
                }
                for (UINT64 bit = 0; bit < prefix; ++bit) {
                    SetBit(prefixed, bit);
                }
            }
        }
        // The bits this reply carries: what the device says is left, no more
        // than the bytes it returned.
        UINT64 newBits = bitmapSize;
        // Bytes past the header, counted as bits: a reply of 16 + 65,536 bytes carries 524,288
        // bits.
        const UINT64 delivered = static_cast<UINT64>(returned - kBitmapHead) * 8;
        if (newBits > delivered) {
            newBits = delivered;
        }
        if (newBits > kBitmapReplyBits) {
            newBits = kBitmapReplyBits;
        }
        UINT64 bytes = BytesForBits(newBits);
        // When a reply would overrun the capacity taken from the first reply, the rest of the
        // buffer is filled. The partial map is then returned with the more-data code instead of
        // being dropped.
        if (copied + bytes > capacity) {
            memcpy(fsBits + copied, reply + kBitmapHead, capacity - copied);
            runningBits += (capacity - copied) * 8;
            copied = capacity;
            result = ZQPRB_ERR_GETMAP_MORE_DATA;
            break;
        }
        memcpy(fsBits + copied, reply + kBitmapHead, bytes);
        copied += bytes;
        runningBits += newBits;
        start += newBits;
        // ERROR_SUCCESS marks the last piece. A zero-bit reply also stops the loop, since start
        // would not advance.
        if (error == ERROR_SUCCESS || newBits == 0) {
            break;
        }
    }
    free(reply);
    io.Close(device);
    // Only an allocation failure frees the buffers and returns with the outputs still cleared.
    if (result == ZQPRB_ERR_GETMAP_NOMEM) {
        free(fsBits);
        free(prefixed);
        return result;
    }
    // Nothing was copied when the first request failed or carried no bits.
    if (copied == 0) {
        free(fsBits);
        free(prefixed);
        return ZQPRB_ERR_GETMAP_INVALID_MAP;
    }
    UINT64 totalBits = runningBits;
    UINT64 totalBytes = copied;
    BYTE* out = fsBits;
    // The leading units stay set, and each used cluster's units are set behind them. The counts
    // grow by the prefix: a prefix of 3 adds 3 bits and one byte.
    if (prefixed != nullptr) {
        CopyBehindPrefix(fsBits, runningBits, prefixed, units);
        free(fsBits);
        out = prefixed;
        totalBits += prefix;
        totalBytes += BytesForBits(prefix);
    }
    *bitmap = out;
    if (bitCount != nullptr) {
        *bitCount = static_cast<UINT32>(totalBits);
    }
    if (byteCount != nullptr) {
        *byteCount = static_cast<UINT32>(totalBytes);
    }
    // This can be the more-data code, in which case a valid partial map is also returned.
    return result;
}

// Returns an all-zero map with one bit per cluster reported by VolumeGeometry. Errors from
// VolumeGeometry are passed back unchanged.
UINT32 MakeEmptyBitmap(VolumeIo& io, const WCHAR* volumePath, BYTE** bitmap, UINT32* bitCount,
                       UINT32* byteCount) {
    Clear(bitmap);
    Clear(bitCount);
    Clear(byteCount);
    // A missing output pointer is reported as the no-memory code.
    if (bitmap == nullptr) {
        return ZQPRB_ERR_GETMAP_NOMEM;
    }
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 dataOffset = 0;
    UINT32 err = io.VolumeGeometry(volumePath, &clusterSize, &total, &dataOffset);
    if (err != ZQPRB_SUCCESS) {
        return err;
    }
    UINT64 bytes = BytesForBits(total);
    // At least one byte is allocated, so a volume reporting zero clusters still gets a buffer
    // FreeBitmap can free.
    BYTE* out = static_cast<BYTE*>(calloc(bytes == 0 ? 1 : bytes, 1));
    if (out == nullptr) {
        return ZQPRB_ERR_GETMAP_NOMEM;
    }
    *bitmap = out;
    if (bitCount != nullptr) {
        *bitCount = total;
    }
    if (byteCount != nullptr) {
        *byteCount = static_cast<UINT32>(bytes);
    }
    return ZQPRB_SUCCESS;
}

void FreeBitmap(BYTE** bitmap) {
    // The pointer is nulled, so a second call on the same pointer frees nothing.
    if (bitmap != nullptr) {
        free(*bitmap);
        *bitmap = nullptr;
    }
}

}  // namespace kvprobe
