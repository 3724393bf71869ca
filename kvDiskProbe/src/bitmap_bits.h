// Bits of a cluster bitmap: bit i is bit (i mod 32) of little-endian 32-bit word
// i / 32, which is bit (i mod 8) of byte i / 8.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

inline bool BitIsSet(const BYTE* bitmap, UINT64 bit) {
    return (bitmap[bit / 8] >> (bit % 8) & 1u) != 0;
}

inline void SetBit(BYTE* bitmap, UINT64 bit) {
    bitmap[bit / 8] = static_cast<BYTE>(bitmap[bit / 8] | 1u << (bit % 8));
}

inline void ClearBit(BYTE* bitmap, UINT64 bit) {
    bitmap[bit / 8] = static_cast<BYTE>(bitmap[bit / 8] & ~(1u << (bit % 8)));
}

inline UINT64 BytesForBits(UINT64 bits) {
    return (bits + 7) / 8;
}

}  // namespace kvprobe
