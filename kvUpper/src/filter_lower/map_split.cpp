// Splitting the live map at a shadow copy and undoing a split.
#include "lower_filter.h"

#include <cstring>

namespace {

ULONG NextGeneration(ULONG generation) {
    return generation == 0xFFFFFFFFu ? 1u : generation + 1;
}

ULONG PreviousGeneration(ULONG generation) {
    return generation <= 1 ? 0xFFFFFFFFu : generation - 1;
}

}  // namespace

// The live map goes into the snapshot map and starts empty. Bits of an earlier
// split that was neither cancelled nor rolled back stay in the snapshot map, so
// the next sync still sends them.
NTSTATUS SnapForward(FilterDeviceExtension* ext) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        return STATUS_UNSUCCESSFUL;
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    if (ext->LiveMap != nullptr) {
        for (ULONG word = 0; word < ext->MapUlongCnt; ++word) {
            ext->SnapshotMap[word] |= ext->LiveMap[word];
            ext->LiveMap[word] = 0;
        }
    }
    ext->Generation = NextGeneration(ext->Generation);
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS SnapRollback(FilterDeviceExtension* ext) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        return STATUS_UNSUCCESSFUL;
    if (ext->Watch != 0) {
        // Armed, but the split never happened: only disarm.
        ext->Watch = 0;
        return STATUS_SUCCESS;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    if (ext->LiveMap != nullptr)
        for (ULONG word = 0; word < ext->MapUlongCnt; ++word)
            ext->LiveMap[word] |= ext->SnapshotMap[word];
    ext->Generation = PreviousGeneration(ext->Generation);
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    if (ext->SnapshotMap != nullptr)
        std::memset(ext->SnapshotMap, 0, ext->MapByteCnt);
    return STATUS_SUCCESS;
}
