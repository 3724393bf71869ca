// Sample 64 KB blocks of the kinds a volume holds (incompressible, text-like,
// zero) and the bytes compress2 makes of them, for the compressor's tests.
#pragma once

#include "probe_blocks.h"

#include <kv/win_types.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace kvws::samples {

enum class BlockKind { Random, Text, Zero };

// Block `seed` of a kind; different seeds give different blocks.
inline std::vector<BYTE> Block(BlockKind kind, unsigned seed) {
    std::vector<BYTE> block(kBlockBytes, 0);
    std::mt19937 random(seed);
    if (kind == BlockKind::Random) {
        for (BYTE& b : block) {
            b = static_cast<BYTE>(random());
        }
    } else if (kind == BlockKind::Text) {
        static const char* const kWords[] = {"korvane ",  "backup ",  "volume ", "block ",
                                             "snapshot ", "cluster ", "the ",    "of "};
        size_t at = 0;
        while (at < block.size()) {
            for (const char* c = kWords[random() % 8]; *c != 0 && at < block.size(); ++c) {
                block[at++] = static_cast<BYTE>(*c);
            }
        }
    }
    return block;
}

// The kind of block number `n` of a mixed stream.
inline BlockKind KindOf(unsigned n) {
    return static_cast<BlockKind>(n % 3);
}

inline std::vector<BYTE> Compress2(const std::vector<BYTE>& block, int level) {
    std::vector<BYTE> packed(kCompressedRoom);
    uLongf length = kCompressedRoom;
    if (compress2(packed.data(), &length, block.data(), block.size(), level) != Z_OK) {
        return {};
    }
    packed.resize(length);
    return packed;
}

}  // namespace kvws::samples
