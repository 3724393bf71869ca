/*
 * Compresses 64 KB blocks through one reused zlib stream per compressor. Compress sends nonzero
 * blocks straight to Deflate, while the first zero block at a level is deflated and its bytes
 * cached for later zero blocks. Deflate makes the stream on first use or on a level change,
 * otherwise resets it, and ends it after any failure.
 */
#include "block_compressor.h"

#include "probe_blocks.h"

#include <cstring>

namespace kvws {

namespace {
// The parameters compress2 makes its stream with.
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
}  // namespace

bool IsZeroBlock(const BYTE* block) {
    // Every byte equals the one before it, and the first is zero.
    return block[0] == 0 && std::memcmp(block, block + 1, kBlockBytes - 1) == 0;
}

BlockCompressor::~BlockCompressor() {
    End();
}

// ready_ guards deflateEnd, so the destructor after a failed Deflate does not end the stream a
// second time.
void BlockCompressor::End() {
    if (ready_) {
        deflateEnd(&stream_);
        ready_ = false;
    }
}

int BlockCompressor::Compress(const BYTE* block, BYTE* compressed, UINT32* compressedBytes,
                              int level) {
    *compressedBytes = 0;
    if (!IsZeroBlock(block)) {
        return Deflate(block, compressed, compressedBytes, level);
    }
    // The cache is rebuilt when empty or made at another level: a zero block at level 9 after
    // level-6 ones is deflated again and replaces it.
    if (zeroBlockBytes_.empty() || zeroBlockLevel_ != level) {
        const int result = Deflate(block, compressed, compressedBytes, level);
        if (result != Z_OK) {
            return result;
        }
        zeroBlockBytes_.assign(compressed, compressed + *compressedBytes);
        zeroBlockLevel_ = level;
        return Z_OK;
    }
    std::memcpy(compressed, zeroBlockBytes_.data(), zeroBlockBytes_.size());
    *compressedBytes = static_cast<UINT32>(zeroBlockBytes_.size());
    return Z_OK;
}

int BlockCompressor::Deflate(const BYTE* block, BYTE* compressed, UINT32* compressedBytes,
                             int level) {
    // deflateReset keeps the level the stream was made with, so a new level needs the stream ended
    // and made again.
    if (ready_ && level != level_) {
        End();
    }
    if (!ready_) {
        stream_ = z_stream{};
        int made = deflateInit2(&stream_, level, Z_DEFLATED, kWindowBits, kMemoryLevel,
                                Z_DEFAULT_STRATEGY);
        if (made != Z_OK) {
            return made;
        }
        ready_ = true;
        level_ = level;
    } else {
        int reset = deflateReset(&stream_);
        if (reset != Z_OK) {
            End();
            return reset;
        }
    }
    stream_.next_in = const_cast<BYTE*>(block);
    stream_.avail_in = kBlockBytes;
    stream_.next_out = compressed;
    stream_.avail_out = kCompressedRoom;
    int result = deflate(&stream_, Z_FINISH);
    if (result == Z_STREAM_END) {
        *compressedBytes = static_cast<UINT32>(stream_.total_out);
        return Z_OK;
    }
    // The output did not fit (compress2 says Z_BUF_ERROR) or the stream broke:
    // the next block starts on a new stream.
    End();
    return result == Z_OK ? Z_BUF_ERROR : result;
}

}  // namespace kvws
