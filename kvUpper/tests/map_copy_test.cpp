// Copying the snapshot map: chunking, byte-for-byte copies, replies that end
// early, and the heap copy's life.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include <ntkernel/nthost.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter_stack.h"

namespace {

// Tests how mapget and mapgetmalloc copy the snapshot map out. They send one MAPGET request per
// chunk of at most ZQFLTR_MAPGET_CHUNK bytes. Each reply begins with a MapChunkHeader and carries
// its bytes from MAP_CHUNK_DATA_OFFSET. SplitPattern puts a known map in place through the real
// controls. Setting stack.answer replaces the driver's reply, so the tests can feed oversized,
// empty, short or failing replies. Each failing copy tested here leaves the caller's buffer all
// zero.
constexpr WCHAR kLetter = FilterStack::kLetter;
HANDLE const kOpenForMe = INVALID_HANDLE_VALUE;
constexpr UINT64 kFileOffset = 1 << 20;

// A volume whose map is `mapBytes` long (8 blocks a byte).
FilterStack::Options VolumeWithMapOf(UINT64 mapBytes) {
    FilterStack::Options options;
    // For 100000 map bytes this reports 800000 blocks, the blockCount that mapgetmalloc returns
    // below.
    options.reportedBytes = mapBytes * 8 * ZQFLTR_BLOCK_SIZE;
    return options;
}

// Fills the snapshot map with a pattern: the pattern is laid on the volume as
// a saved map file, read into the live map and split off.
std::vector<BYTE> SplitPattern(FilterStack& stack, UINT32 mapBytes) {
    std::vector<BYTE> pattern(mapBytes);
    UINT32 seed = 12345;
    for (BYTE& b : pattern) {
        // A fixed linear congruential sequence gives the same bytes on every run. Taking bits from
        // 16 up avoids the short cycles of its low bits.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<BYTE>(seed >> 16);
    }
    UCHAR* file = stack.VolumeData() + kFileOffset;
    std::memcpy(file, pattern.data(), mapBytes);
    MapTrailer trailer{};
    // Marking the trailer clean is what lets mapread succeed; an unclean trailer makes the read
    // report IOCTL_FAIL.
    trailer.CleanFlag = 1;
    std::memcpy(trailer.Signature, MAP_FILE_SIGNATURE, MAP_SIGNATURE_LENGTH);
    std::memcpy(file + mapBytes, &trailer, sizeof trailer);
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapset(kLetter, kOpenForMe, 2, kFileOffset));
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapread(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_snapforward(kLetter, kOpenForMe));
    // Clearing the log leaves each test counting only its own requests.
    stack.requests.clear();
    return pattern;
}

}  // namespace

TEST(MapCopy, HundredThousandBytesInFourRequestsByteForByte) {
    FilterStack stack(VolumeWithMapOf(100000));
    const std::vector<BYTE> pattern = SplitPattern(stack, 100000);

    // Both start at 7, so the test sees that they were overwritten.
    UINT32 mapBytes = 7;
    UINT64 blockCount = 7;
    void* map = nullptr;
    ASSERT_EQ(ZQFLTR_SUCCESS,
              ZQFLTR_mapgetmalloc(kLetter, kOpenForMe, &mapBytes, &blockCount, &map));
    EXPECT_EQ(100000u, mapBytes);
    EXPECT_EQ(800000u, blockCount);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0, std::memcmp(pattern.data(), map, pattern.size()));
    // mapgetmalloc learns the map's size with one query, then copies the 100000 bytes in four
    // chunks.
    EXPECT_EQ(4u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
    EXPECT_EQ(1u, stack.Requests(ZQFLTR_IOCTL_MAPQUERY));

    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapgetfree(&map));
    EXPECT_EQ(nullptr, map);
    // Freeing again through the now-null pointer, or with no pointer at all, is accepted.
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapgetfree(&map));
    EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapgetfree(nullptr));
}

TEST(MapCopy, PartOfTheMap) {
    FilterStack stack(VolumeWithMapOf(100000));
    const std::vector<BYTE> pattern = SplitPattern(stack, 100000);
    std::vector<BYTE> part(40000, 0xEE);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapget(kLetter, kOpenForMe, 40000, part.data()));
    EXPECT_EQ(0, std::memcmp(pattern.data(), part.data(), part.size()));
    EXPECT_EQ(2u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
}

TEST(MapCopy, AskingPastTheMapEndsWithAZeroedBuffer) {
    FilterStack stack(VolumeWithMapOf(40000));
    SplitPattern(stack, 40000);
    // The third reply carries no bytes: the copy stops there, not loops.
    std::vector<BYTE> buffer(70000, 0xEE);
    // The 40000 bytes already copied are cleared too, so a partial map is never handed back.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapget(kLetter, kOpenForMe, 70000, buffer.data()));
    EXPECT_EQ(std::vector<BYTE>(70000, 0), buffer);
    EXPECT_EQ(3u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
}

TEST(MapCopy, RefusedArguments) {
    FilterStack stack;
    BYTE byte = 0xEE;
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_mapget(kLetter, kOpenForMe, 16, nullptr));
    // Both calls are refused before any request is sent.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_INPUT, ZQFLTR_mapget(kLetter, kOpenForMe, 0, &byte));
    EXPECT_TRUE(stack.requests.empty());
}

TEST(MapCopy, FailuresLeaveNoCopy) {
    FilterStack::Options unmounted;
    unmounted.mounted = false;
    FilterStack stack(unmounted);
    UINT32 mapBytes = 7;
    UINT64 blockCount = 7;
    // map starts non-null so the test can see the failure set it to nullptr. An unmounted stack
    // has no map, so no MAPGET is sent.
    void* map = &stack;
    // No map yet.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_INPUT,
              ZQFLTR_mapgetmalloc(kLetter, kOpenForMe, &mapBytes, &blockCount, &map));
    EXPECT_EQ(0u, mapBytes);
    EXPECT_EQ(0u, blockCount);
    EXPECT_EQ(nullptr, map);
    EXPECT_EQ(0u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
    // The volume cannot be opened.
    map = &stack;
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_HANDLE,
              ZQFLTR_mapgetmalloc(u'Q', kOpenForMe, &mapBytes, &blockCount, &map));
    EXPECT_EQ(nullptr, map);
}

TEST(MapCopy, NeverMoreThanAChunkOfAReply) {
    FilterStack stack;
    // Replies that claim more than a chunk, and more than was asked.
    stack.answer = [](DWORD code, void* output, DWORD* returned) {
        EXPECT_EQ(ZQFLTR_IOCTL_MAPGET, code);
        auto* reply = static_cast<BYTE*>(output);
        // The header claims 60000 bytes, which is more than a chunk and more than the 50000 asked
        // for, and the reply fills the whole I/O buffer with 0xAB.
        const MapChunkHeader header{0, 60000};
        std::memcpy(reply, &header, sizeof header);
        std::memset(reply + MAP_CHUNK_DATA_OFFSET, 0xAB,
                    ZQFLTR_IO_BUFFER_SIZE - MAP_CHUNK_DATA_OFFSET);
        *returned = ZQFLTR_IO_BUFFER_SIZE;
        return true;
    };
    std::vector<BYTE> buffer(50000);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_mapget(kLetter, kOpenForMe, 50000, buffer.data()));
    EXPECT_EQ(std::vector<BYTE>(50000, 0xAB), buffer);
    // Taking at most one chunk per reply, the library needs two requests for the 50000 bytes.
    EXPECT_EQ(2u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
}

TEST(MapCopy, EmptyOrShortRepliesEndTheCopy) {
    const DWORD replyBytes[] = {0, 4, 8};
    for (DWORD bytes : replyBytes) {
        FilterStack stack;
        // Each header claims 100 bytes, but the reply returns only 0, 4 or 8 bytes. The copy fails
        // after that first request.
        stack.answer = [bytes](DWORD, void* output, DWORD* returned) {
            const MapChunkHeader header{0, 100};
            std::memcpy(output, &header, sizeof header);
            *returned = bytes;
            return true;
        };
        std::vector<BYTE> buffer(100, 0xEE);
        EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapget(kLetter, kOpenForMe, 100, buffer.data()));
        EXPECT_EQ(std::vector<BYTE>(100, 0), buffer);
        EXPECT_EQ(1u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
    }
}

TEST(MapCopy, FailedRequestMidwayLeavesAZeroedBuffer) {
    FilterStack stack(VolumeWithMapOf(100000));
    SplitPattern(stack, 100000);
    int served = 0;
    // The first two requests pass through to the real driver. The hook gets no input, so it builds
    // each chunk's header itself at offset (served - 1) * ZQFLTR_MAPGET_CHUNK. The third request
    // fails.
    stack.answer = [&stack, &served](DWORD code, void* output, DWORD* returned) {
        if (++served == 3)
            return false;
        ULONG bytes = 0;
        std::vector<BYTE> input(ZQFLTR_IO_BUFFER_SIZE);
        const MapChunkHeader request{static_cast<UINT32>((served - 1) * ZQFLTR_MAPGET_CHUNK), 0};
        std::memcpy(input.data(), &request, sizeof request);
        const NTSTATUS status =
            KvHostDeviceIoControl(stack.volume, code, input.data(), ZQFLTR_IO_BUFFER_SIZE, output,
                                  ZQFLTR_IO_BUFFER_SIZE, &bytes);
        *returned = bytes;
        return NT_SUCCESS(status);
    };
    std::vector<BYTE> buffer(100000, 0xEE);
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_FAIL, ZQFLTR_mapget(kLetter, kOpenForMe, 100000, buffer.data()));
    // The two chunks already copied are cleared along with the rest.
    EXPECT_EQ(std::vector<BYTE>(100000, 0), buffer);
    EXPECT_EQ(3u, stack.Requests(ZQFLTR_IOCTL_MAPGET));
}
