// A compressor of 64 KB blocks that keeps its deflate stream from block to
// block: the stream is reset before each block instead of being made and freed
// again, and the bytes are exactly those of compress2 at the same level. A block
// of zeros (free space a file holds, a preallocated file) makes the same bytes
// every time at one level: they are kept from the first such block and copied
// for the next ones. One compressor per thread; it is not shared.
#pragma once

#include <kv/win_types.h>

#include <zlib.h>

#include <vector>

namespace kvws {

// Whether the 64 KB block holds only zeros.
bool IsZeroBlock(const BYTE* block);

class BlockCompressor {
public:
    BlockCompressor() = default;
    ~BlockCompressor();
    BlockCompressor(const BlockCompressor&) = delete;
    BlockCompressor& operator=(const BlockCompressor&) = delete;

    // One 64 KB block into 65,617 bytes; zlib's result as compress2 gives it (Z_OK,
    // 0, on success), *compressedBytes receives the length (0 on a failure).
    int Compress(const BYTE* block, BYTE* compressed, UINT32* compressedBytes, int level);

private:
    void End();
    int Deflate(const BYTE* block, BYTE* compressed, UINT32* compressedBytes, int level);

    z_stream stream_{};
    bool ready_ = false;  // the stream is made for level_
    int level_ = 0;
    std::vector<BYTE> zeroBlockBytes_;  // a zero block at zeroBlockLevel_ (empty: none yet)
    int zeroBlockLevel_ = 0;
};

}  // namespace kvws
