// A compressor that keeps its deflate stream makes the very bytes of compress2,
// block after block and across changes of level.
#include "block_compressor.h"
#include "block_samples.h"

#include <gtest/gtest.h>

namespace kvws {
namespace {

using samples::BlockKind;

std::vector<BYTE> Packed(BlockCompressor& compressor, const std::vector<BYTE>& block, int level,
                         int* result) {
    std::vector<BYTE> packed(kCompressedRoom);
    UINT32 length = 0;
    *result = compressor.Compress(block.data(), packed.data(), &length, level);
    packed.resize(length);
    return packed;
}

TEST(BlockCompressor, MakesTheBytesOfCompress2AtEveryLevel) {
    struct Case {
        BlockKind kind;
        int level;
    };
    const Case cases[] = {
        {BlockKind::Random, 0}, {BlockKind::Random, -1}, {BlockKind::Random, 1},
        {BlockKind::Random, 6}, {BlockKind::Random, 9},  {BlockKind::Text, 0},
        {BlockKind::Text, -1},  {BlockKind::Text, 1},    {BlockKind::Text, 6},
        {BlockKind::Text, 9},   {BlockKind::Zero, 0},    {BlockKind::Zero, -1},
        {BlockKind::Zero, 1},   {BlockKind::Zero, 6},    {BlockKind::Zero, 9},
    };
    // One compressor for the whole table: its stream is reset from block to
    // block and made again when the level changes.
    BlockCompressor compressor;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            for (unsigned seed = 1; seed <= 3; ++seed) {
                const std::vector<BYTE> block = samples::Block(c.kind, seed + round);
                int result = -100;
                const std::vector<BYTE> packed = Packed(compressor, block, c.level, &result);
                ASSERT_EQ(result, Z_OK);
                EXPECT_EQ(packed, samples::Compress2(block, c.level))
                    << "kind " << static_cast<int>(c.kind) << " level " << c.level;
            }
        }
    }
}

// Zero blocks are copied from the first one compressed: a block that is zero
// but for one byte is compressed as itself, and a level change is not missed.
TEST(BlockCompressor, AZeroBlockIsMadeOnceAndNothingElseIsTakenForIt) {
    BlockCompressor compressor;
    const std::vector<BYTE> zero = samples::Block(BlockKind::Zero, 1);
    std::vector<BYTE> lastByte = zero;
    lastByte.back() = 1;
    std::vector<BYTE> firstByte = zero;
    firstByte.front() = 0x80;
    const std::vector<std::vector<BYTE>> sequence = {zero, lastByte, zero, firstByte, zero};
    for (int level : {6, 9, 0, 6}) {
        for (const std::vector<BYTE>& block : sequence) {
            int result = -100;
            EXPECT_EQ(Packed(compressor, block, level, &result), samples::Compress2(block, level))
                << "level " << level;
            EXPECT_EQ(result, Z_OK);
        }
    }
}

TEST(BlockCompressor, ALevelZlibRefusesIsReportedAndTheNextBlockStillCompresses) {
    BlockCompressor compressor;
    const std::vector<BYTE> block = samples::Block(BlockKind::Text, 5);
    int result = 0;
    EXPECT_TRUE(Packed(compressor, block, 6, &result) == samples::Compress2(block, 6));
    std::vector<BYTE> packed(kCompressedRoom);
    UINT32 length = 1;
    EXPECT_EQ(compressor.Compress(block.data(), packed.data(), &length, 42), Z_STREAM_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Packed(compressor, block, 6, &result), samples::Compress2(block, 6));
    EXPECT_EQ(result, Z_OK);
}

}  // namespace
}  // namespace kvws
