// Set bits and runs of cluster bitmaps, with and without run arrays.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <kvDiskProbe.h>

#include "cluster_maps.h"

using namespace kvprobe;

namespace {

// Bits are laid out least significant first: character i sets bit i % 8 of byte i / 8, and any
// character other than '1' leaves its bit clear. The vector holds one zero byte more than the bits
// need, so "1010101" gives two bytes, the first being 0x55.
std::vector<BYTE> BitmapOf(const char* bits) {
    std::vector<BYTE> bytes((strlen(bits) + 7) / 8 + 1, 0);
    for (size_t i = 0; bits[i] != 0; ++i) {
        if (bits[i] == '1') {
            bytes[i / 8] = static_cast<BYTE>(bytes[i / 8] | 1u << (i % 8));
        }
    }
    return bytes;
}

// One case holds the bit string, the expected set-bit and run counts, and the start and exclusive
// end of each run in order.
struct RunCase {
    const char* bits;
    UINT32 setBits;
    UINT32 runs;
    std::vector<UINT64> starts;
    std::vector<UINT64> ends;
};

TEST(BitmapRuns, CountsSetBitsAndRunsWithExclusiveEnds) {
    // "0110011100" has runs [1,3) and [5,8), so 2 + 3 = 5 set bits, and each end is one past the
    // run's last set bit.
    const RunCase cases[] = {
        {"0000", 0, 0, {}, {}},
        {"1111111111", 10, 1, {0}, {10}},
        {"1000000001", 2, 2, {0, 9}, {1, 10}},
        {"0110011100", 5, 2, {1, 5}, {3, 8}},
        {"1010101", 4, 4, {0, 2, 4, 6}, {1, 3, 5, 7}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.bits);
        std::vector<BYTE> bitmap = BitmapOf(c.bits);
        UINT64 starts[8];
        UINT64 ends[8];
        // A value of 99 would survive a call that skipped writing the counts.
        UINT32 set = 99;
        UINT32 runs = 99;
        ASSERT_EQ(CountBitmapRuns(bitmap.data(), static_cast<UINT32>(strlen(c.bits)), 8, &set,
                                  &runs, starts, ends),
                  ZQPRB_SUCCESS);
        EXPECT_EQ(set, c.setBits);
        EXPECT_EQ(runs, c.runs);
        for (size_t k = 0; k < c.starts.size(); ++k) {
            EXPECT_EQ(starts[k], c.starts[k]);
            EXPECT_EQ(ends[k], c.ends[k]);
        }
        // Slots past the last run must come back 0, so the call clears the arrays up to the room
        // it is given.
        for (size_t k = c.starts.size(); k < 8; ++k) {
            EXPECT_EQ(starts[k], 0u);
            EXPECT_EQ(ends[k], 0u);
        }
    }
}

TEST(BitmapRuns, WritesOnlyTheRoomGivenButCountsEveryRun) {
    std::vector<BYTE> bitmap = BitmapOf("1010101");
    UINT64 starts[3] = {7, 7, 7};
    UINT64 ends[3] = {7, 7, 7};
    UINT32 set = 0;
    UINT32 runs = 0;
    // With room for 2 of the 4 runs, runs still counts all 4, but only slots 0 and 1 are written.
    // The third slot keeps its 7, so clearing also stops at the room.
    ASSERT_EQ(CountBitmapRuns(bitmap.data(), 7, 2, &set, &runs, starts, ends), ZQPRB_SUCCESS);
    EXPECT_EQ(runs, 4u);
    EXPECT_EQ(starts[1], 2u);
    EXPECT_EQ(ends[1], 3u);
    EXPECT_EQ(starts[2], 7u);  // beyond the room: untouched
    EXPECT_EQ(ends[2], 7u);
}

TEST(BitmapRuns, NullRunArraysAreNeitherClearedNorWritten) {
    std::vector<BYTE> bitmap = BitmapOf("0110");
    UINT32 set = 0;
    UINT32 runs = 0;
    EXPECT_EQ(CountBitmapRuns(bitmap.data(), 4, 16, &set, &runs, nullptr, nullptr), ZQPRB_SUCCESS);
    EXPECT_EQ(set, 2u);
    EXPECT_EQ(runs, 1u);
}

TEST(BitmapRuns, RefusesNoBitmapOrNoBits) {
    std::vector<BYTE> bitmap = BitmapOf("1");
    UINT32 set = 5;
    UINT32 runs = 5;
    EXPECT_EQ(CountBitmapRuns(nullptr, 8, 0, &set, &runs, nullptr, nullptr),
              ZQPRB_ERR_GETLCN_COUNT_INVINPT);
    EXPECT_EQ(CountBitmapRuns(bitmap.data(), 0, 0, &set, &runs, nullptr, nullptr),
              ZQPRB_ERR_GETLCN_COUNT_INVINPT);
    // After the refused calls the counts read 0, not the 5 they held before.
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(runs, 0u);
}

}  // namespace
