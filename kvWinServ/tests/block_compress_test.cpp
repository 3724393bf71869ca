// Blocks compressed at the configured level come back whole.
#include "block_compress.h"
#include "probe_blocks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace kvws {
namespace {

TEST(BlockCompress, EveryLevelRoundTripsAndIncompressibleDataFits) {
    std::vector<BYTE> text(kBlockBytes);
    for (size_t i = 0; i < text.size(); ++i) {
        // Eight repeating bytes compress well, while the mt19937 noise barely compresses, so the
        // second block tests the worst-case room.
        text[i] = static_cast<BYTE>("korvane "[i % 8]);
    }
    std::vector<BYTE> noise(kBlockBytes);
    std::mt19937 random(7);
    for (BYTE& b : noise) {
        b = static_cast<BYTE>(random());
    }
    for (const std::vector<BYTE>* block : {&text, &noise}) {
        // Level 0 only stores the data, so its output is larger than the block; kCompressedRoom
        // must still hold it.
        for (int level : {0, 1, 6, 9}) {
            std::vector<BYTE> packed(kCompressedRoom);
            UINT32 length = 0;
            ASSERT_EQ(CompressBlock(block->data(), packed.data(), &length, level), Z_OK) << level;
            ASSERT_LE(length, kCompressedRoom);
            std::vector<BYTE> back(kBlockBytes);
            // uncompress reads this as the buffer's capacity and overwrites it with the bytes
            // produced.
            uLongf backLength = kBlockBytes;
            ASSERT_EQ(uncompress(back.data(), &backLength, packed.data(), length), Z_OK);
            EXPECT_EQ(back, *block) << level;
        }
    }
}

TEST(BlockCompress, ALevelZlibRefusesIsReported) {
    std::vector<BYTE> block(kBlockBytes, 0);
    std::vector<BYTE> packed(kCompressedRoom);
    // Starts nonzero so the test can see that CompressBlock sets the length to 0 on failure.
    UINT32 length = 1;
    // 42 is outside zlib's levels of -1 to 9.
    EXPECT_EQ(CompressBlock(block.data(), packed.data(), &length, 42), Z_STREAM_ERROR);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace kvws
