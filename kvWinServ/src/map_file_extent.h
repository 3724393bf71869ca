// Where the driver writes a volume's change map: the located run of the map file
// must hold every byte of the driver's save, or the save overwrites whatever
// follows the file on the volume (after the volume grew between two boots, the
// map is longer than the file that was made for it).
#pragma once

#include <kv/win_types.h>

namespace kvws {

constexpr UINT64 kMapSaveUnit = 65536;
constexpr UINT64 kMapTrailerBytes = 512;

// Bytes the driver writes for a map of mapBytes bytes: the map and its 512-byte
// trailer, rounded up to whole 64 KB units.
constexpr UINT64 MapSaveLength(UINT32 mapBytes) {
    return (mapBytes + kMapTrailerBytes + kMapSaveUnit - 1) / kMapSaveUnit * kMapSaveUnit;
}

// Whether the run [runStart, runEnd) (byte offsets on the volume) holds the save.
constexpr bool MapRunHoldsSave(UINT64 runStart, UINT64 runEnd, UINT32 mapBytes) {
    return runEnd > runStart && runEnd - runStart >= MapSaveLength(mapBytes);
}

}  // namespace kvws
