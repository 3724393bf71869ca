#include "change_map_bits.h"

namespace kvws {

UINT64 FirstBlockPastMap(const ChangeMapView& map) {
    return map.bits == nullptr ? 0 : static_cast<UINT64>(map.byteCount) * 8;
}

bool BlockMarked(const ChangeMapView& map, UINT64 block, bool* pastEnd) {
    const bool beyond = block >= FirstBlockPastMap(map);
    if (pastEnd != nullptr) {
        *pastEnd = beyond;
    }
    if (beyond) {
        return true;
    }
    // Bit (n mod 32) of little-endian word n / 32 is bit (n mod 8) of byte n / 8.
    return (map.bits[block / 8] >> (block % 8) & 1u) != 0;
}

UINT64 NextMarkedBlock(const ChangeMapView& map, UINT64 from, UINT64 blockCount) {
    const UINT64 mapEnd = FirstBlockPastMap(map);
    UINT64 block = from;
    while (block < blockCount && block < mapEnd) {
        if (block % 8 == 0 && map.bits[block / 8] == 0) {
            block += 8;  // a whole byte of unmarked blocks
            continue;
        }
        if (BlockMarked(map, block, nullptr)) {
            return block;
        }
        ++block;
    }
    return block < blockCount ? block : blockCount;
}

}  // namespace kvws
