/*
 * Checks the byte layout kvnet encodes for the image stream. The 36-byte stream header is 16 text
 * bytes, a NUL, an 8-byte big-endian block count, an 8-byte big-endian sector count and the 3-byte
 * separator. Each block header is an 8-byte number and a 4-byte length, both big-endian.
 */
#include "image_stream.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

std::vector<BYTE> HeaderOf(UINT64 sectors) {
    BYTE header[kvnet::kStreamHeaderBytes];
    kvnet::EncodeStreamHeader(sectors, header);
    return std::vector<BYTE>(header, header + sizeof header);
}

TEST(ImageStream, BlockCountIsSectorsDividedBy128RoundedUp) {
    struct Case {
        UINT64 sectors;
        UINT64 blocks;
    } cases[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {~0ull, 0x200000000000000ull}};
    for (const Case& c : cases) {
        EXPECT_EQ(kvnet::BlockCountOfSectors(c.sectors), c.blocks) << c.sectors;
        std::vector<BYTE> header = HeaderOf(c.sectors);
        UINT64 onWire = 0;
        // Header bytes 17 through 24 are read back as the big-endian block count.
        for (int i = 17; i < 25; ++i) {
            onWire = onWire << 8 | header[i];
        }
        EXPECT_EQ(onWire, c.blocks);
    }
}

TEST(ImageStream, HeaderOf512Megabytes) {
    const BYTE expected[36] = {'K',  'e', 'L', 'p', 'I',  'x', ' ',  'S',  't',  'R', 'e', 'A',
                               'm',  ' ', 'V', '2', 0x00, 0,   0,    0,    0,    0,   0,   0x20,
                               0x00, 0,   0,   0,   0,    0,   0x10, 0x00, 0x00, 'V', 'Q', 0};
    // 1048576 sectors give 8192 blocks (0x2000 in bytes 23 and 24) and the sector count 0x100000
    // in bytes 30 to 32.
    EXPECT_EQ(HeaderOf(1048576), std::vector<BYTE>(expected, expected + 36));
}

TEST(ImageStream, BlockHeaderIsBigEndianNumberAndLength) {
    BYTE header[kvnet::kBlockHeaderBytes];
    kvnet::EncodeBlockHeader(1, 1000, header);
    const BYTE first[12] = {0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0x03, 0xE8};
    EXPECT_EQ(memcmp(header, first, 12), 0);

    kvnet::EncodeBlockHeader(0x0102030405060708ull, 0xA0B0C0D0u, header);
    const BYTE large[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(memcmp(header, large, 12), 0);

    // Number 0 with length 0 encodes as twelve zero bytes, the end block.
    kvnet::EncodeBlockHeader(0, 0, header);
    const BYTE end[12] = {};
    EXPECT_EQ(memcmp(header, end, 12), 0);
    const BYTE separator[3] = {'V', 'Q', 0};
    EXPECT_EQ(memcmp(kvnet::kBlockSeparator, separator, 3), 0);
}

}  // namespace
