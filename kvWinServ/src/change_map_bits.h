// Which 64 KB blocks of a volume a sync sends: the blocks that the copy of the
// driver's change map marks. The copy carries its own byte count; a block past
// it belongs to a part of the volume that grew after the map was made, so the
// map cannot vouch for it and it counts as changed.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// The driver's map as the service copied it at the snapshot: bit n is bit
// (n mod 32) of the little-endian 32-bit word n / 32.
struct ChangeMapView {
    const BYTE* bits;
    UINT32 byteCount;
};

// Whether block `block` is to be sent; *pastEnd (may be null) tells whether the
// map's byte count did not reach the block.
bool BlockMarked(const ChangeMapView& map, UINT64 block, bool* pastEnd);

// The first block at or after `from` and before `blockCount` that BlockMarked
// accepts, or blockCount when there is none.
UINT64 NextMarkedBlock(const ChangeMapView& map, UINT64 from, UINT64 blockCount);

// The first block that lies past the map's byte count.
UINT64 FirstBlockPastMap(const ChangeMapView& map);

}  // namespace kvws
