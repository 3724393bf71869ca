/*
 * Serialises the image stream's headers into fixed-size arrays the caller provides, writing every
 * count most significant byte first. The stream header is the magic text without its terminator,
 * then a zero byte, the block count and sector count as 8-byte fields, the letters of the
 * separator and a zero byte. A block header is the 8-byte block number followed by the 4-byte
 * length.
 */
#include "image_stream.h"

#include <string.h>

namespace kvnet {
namespace {

constexpr char kMagic[] = "KeLpIx StReAm V2";
constexpr size_t kMagicBytes = sizeof kMagic - 1;
static_assert(kMagicBytes == 16);

// Offsets of the stream header's fields.
constexpr size_t kHeaderZero1 = 16;
constexpr size_t kHeaderBlockCount = 17;
constexpr size_t kHeaderSectorCount = 25;
constexpr size_t kHeaderSeparator = 33;
constexpr size_t kHeaderZero2 = 35;
static_assert(kHeaderZero2 + 1 == kStreamHeaderBytes);

// Offsets of the block header's fields.
constexpr size_t kBlockNumber = 0;
constexpr size_t kBlockLength = 8;
static_assert(kBlockLength + 4 == kBlockHeaderBytes);

// Writes the low bytes of value, most significant first. For example, 0x0102 with bytes 4 gives 00
// 00 01 02; higher bytes of value are dropped.
void PutBigEndian(UINT64 value, size_t bytes, BYTE* out) {
    for (size_t i = 0; i < bytes; ++i) {
        out[bytes - 1 - i] = static_cast<BYTE>(value >> (8 * i));
    }
}

}  // namespace

const BYTE kBlockSeparator[kSeparatorBytes] = {'V', 'Q', 0};

// Rounds up to whole blocks: 256 sectors give 2, 300 give 2 + 1 = 3, and 0 gives 0.
UINT64 BlockCountOfSectors(UINT64 sectors) {
    return sectors / kSectorsPerBlock + (sectors % kSectorsPerBlock != 0 ? 1 : 0);
}

void EncodeStreamHeader(UINT64 sectors, BYTE (&out)[kStreamHeaderBytes]) {
    memcpy(out, kMagic, kMagicBytes);
    out[kHeaderZero1] = 0;
    PutBigEndian(BlockCountOfSectors(sectors), 8, out + kHeaderBlockCount);
    PutBigEndian(sectors, 8, out + kHeaderSectorCount);
    out[kHeaderSeparator] = 'V';
    out[kHeaderSeparator + 1] = 'Q';
    out[kHeaderZero2] = 0;
}

void EncodeBlockHeader(UINT64 number, UINT32 length, BYTE (&out)[kBlockHeaderBytes]) {
    PutBigEndian(number, 8, out + kBlockNumber);
    PutBigEndian(length, 4, out + kBlockLength);
}

}  // namespace kvnet
