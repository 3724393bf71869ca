// Cluster-sized units counted from the first byte of a volume, and the units a
// cluster of the file system's data area covers. A data area that starts on a
// unit boundary (NTFS, aligned FAT) puts cluster j in unit prefix + j; one that
// starts r bytes past a boundary makes every cluster straddle two units, prefix
// + j and prefix + j + 1, and the unit in front of cluster 0 holds both the last
// r bytes of the file system's own area and the head of cluster 0.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

struct DataAreaUnits {
    UINT64 prefix = 0;    // whole units in front of the data area
    UINT64 straddle = 0;  // 1 when the data area is off a unit boundary

    static DataAreaUnits Of(UINT64 frontOffset, UINT32 clusterSize) {
        DataAreaUnits units;
        if (clusterSize != 0) {
            units.prefix = frontOffset / clusterSize;
            units.straddle = frontOffset % clusterSize != 0 ? 1 : 0;
        }
        return units;
    }

    // Units that hold bytes in front of the data area: all used.
    UINT64 Leading() const { return prefix + straddle; }
    // The first and the last unit (inclusive) cluster lcn overlaps.
    UINT64 FirstUnitOf(UINT64 lcn) const { return prefix + lcn; }
    UINT64 LastUnitOf(UINT64 lcn) const { return prefix + lcn + straddle; }
};

// The units of a volume whose data area of `clusters` clusters starts
// frontOffset bytes in: every unit up to the data area's end.
inline UINT64 UnitsOfDataArea(UINT64 frontOffset, UINT32 clusterSize, UINT64 clusters) {
    return DataAreaUnits::Of(frontOffset, clusterSize).Leading() + clusters;
}

}  // namespace kvprobe
