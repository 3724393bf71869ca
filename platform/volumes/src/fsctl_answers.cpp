/*
 * Builds the answers to three file-system control requests from a FileSystem: the volume bitmap, a
 * file's retrieval pointers and NTFS volume data. Each answer is written into the caller's buffer
 * at fixed offsets that the layout asserts pin down, and the bytes filled are reported in
 * *returned. The bitmap and retrieval-pointer answers fill as much as fits and return
 * ERROR_MORE_DATA when the buffer holds only part of the answer.
 */
#include "fsctl_answers.h"

#include <kv/layout.h>

#include <cstring>

namespace kv::volumes {

namespace {

constexpr DWORD kBitmapHeader = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
constexpr DWORD kPointersHeader = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
constexpr DWORD kExtentSize = sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);

KV_ASSERT_OFFSET(VOLUME_BITMAP_BUFFER, BitmapSize, 8);
KV_ASSERT_OFFSET(VOLUME_BITMAP_BUFFER, Buffer, 16);
KV_ASSERT_OFFSET(RETRIEVAL_POINTERS_BUFFER, StartingVcn, 8);
KV_ASSERT_OFFSET(RETRIEVAL_POINTERS_BUFFER, Extents, 16);
KV_ASSERT_SIZE(RETRIEVAL_POINTERS_BUFFER, 32);
KV_ASSERT_SIZE(NTFS_VOLUME_DATA_BUFFER, 96);

// Copied through memcpy because the caller's buffer need not be aligned for int64_t.
int64_t ReadInt64(const void* input) {
    int64_t value;
    std::memcpy(&value, input, sizeof value);
    return value;
}

void WriteInt64(void* output, size_t offset, int64_t value) {
    std::memcpy(static_cast<unsigned char*>(output) + offset, &value, sizeof value);
}

}  // namespace

DWORD AnswerVolumeBitmap(FileSystem& fs, const void* input, DWORD inputSize, void* output,
                         DWORD outputSize, DWORD* returned) {
    *returned = 0;
    if (input == nullptr || inputSize < sizeof(STARTING_LCN_INPUT_BUFFER)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (output == nullptr || outputSize < kBitmapHeader) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const uint64_t total = fs.clusterCount();
    const int64_t asked = ReadInt64(input);
    if (asked < 0 || static_cast<uint64_t>(asked) >= total) {
        return ERROR_INVALID_PARAMETER;
    }
    // The answer starts on a byte of the bitmap.
    const uint64_t start = static_cast<uint64_t>(asked) & ~uint64_t{7};
    const uint64_t bits = total - start;
    const uint64_t needed = (bits + 7) / 8;
    const uint64_t room = outputSize - kBitmapHeader;
    // A short buffer gets as many whole bytes as fit, down to none.
    const uint32_t count = static_cast<uint32_t>(needed < room ? needed : room);
    WriteInt64(output, 0, static_cast<int64_t>(start));
    WriteInt64(output, 8, static_cast<int64_t>(bits));
    auto* bytes = static_cast<uint8_t*>(output) + kBitmapHeader;
    if (DWORD error = fs.readBitmap(start / 8, count, bytes); error != ERROR_SUCCESS) {
        return error;
    }
    // Bits past the last cluster are cleared in the final byte: 12 bits leave 12 % 8 = 4, so the
    // mask is 0x0F.
    if (count == needed && bits % 8 != 0) {
        bytes[count - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    }
    *returned = kBitmapHeader + count;
    return count < needed ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

DWORD AnswerRetrievalPointers(const std::vector<Extent>& extents, const void* input,
                              DWORD inputSize, void* output, DWORD outputSize, DWORD* returned) {
    *returned = 0;
    if (input == nullptr || inputSize < sizeof(STARTING_VCN_INPUT_BUFFER)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (output == nullptr || outputSize < sizeof(RETRIEVAL_POINTERS_BUFFER)) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const int64_t asked = ReadInt64(input);
    if (asked < 0) {
        return ERROR_INVALID_PARAMETER;
    }
    size_t first = 0;
    uint64_t firstVcn = 0;
    // Skips extents that end at or before the asked cluster, and firstVcn becomes the start of the
    // extent holding it: with nextVcn 4 and 10 and asked 6, first is 1 and firstVcn is 4.
    while (first < extents.size() && extents[first].nextVcn <= static_cast<uint64_t>(asked)) {
        firstVcn = extents[first].nextVcn;
        ++first;
    }
    // An empty list, or a cluster past the last extent, answers ERROR_HANDLE_EOF.
    if (first == extents.size()) {
        return ERROR_HANDLE_EOF;
    }
    // The size check above leaves room for at least one 16-byte extent.
    const size_t room = (outputSize - kPointersHeader) / kExtentSize;
    const size_t remaining = extents.size() - first;
    const size_t count = remaining < room ? remaining : room;
    const DWORD extentCount = static_cast<DWORD>(count);
    // The header holds the extent count at offset 0, padding, and the starting VCN at 8.
    std::memset(output, 0, kPointersHeader);
    std::memcpy(output, &extentCount, sizeof extentCount);
    WriteInt64(output, 8, static_cast<int64_t>(firstVcn));
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kPointersHeader + i * kExtentSize;
        WriteInt64(output, at, static_cast<int64_t>(extents[first + i].nextVcn));
        // Each extent is its end VCN followed by its LCN, with kSparseLcn passed through for
        // clusters without a place.
        WriteInt64(output, at + 8, extents[first + i].lcn);
    }
    *returned = static_cast<DWORD>(kPointersHeader + count * kExtentSize);
    return count < remaining ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

DWORD AnswerNtfsVolumeData(FileSystem& fs, void* output, DWORD outputSize, DWORD* returned) {
    *returned = 0;
    NTFS_VOLUME_DATA_BUFFER data{};
    // The file system is asked first, so a volume without NTFS data refuses before the buffer size
    // is checked.
    if (DWORD error = fs.ntfsVolumeData(&data); error != ERROR_SUCCESS) {
        return error;
    }
    if (output == nullptr || outputSize < sizeof data) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(output, &data, sizeof data);
    *returned = sizeof data;
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
