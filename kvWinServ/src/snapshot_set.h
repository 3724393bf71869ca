// The snapshot set of a backup or a sync: the shadow copies, and per protected
// volume what the block loops read (snapshot path in the table of contents,
// cluster bitmap, used-cluster count, the copy of the split change map).
#pragma once

#include "change_map_bits.h"

#include <kv/win_types.h>
#include <kvDiskProbe.h>

#include <mutex>

namespace kvws {

enum SnapMode : DWORD { kSnapOneTime = 0, kSnapProtection = 1, kSnapSync = 2 };
enum ReleaseMode : DWORD {
    kReleaseOneTime = 0,
    kReleaseProtectionDone = 1,
    kReleaseSyncDone = 2,
    kReleaseProtectionFailed = 3,
    kReleaseSyncFailed = 4,
};

// What the service holds of one volume between MakeSnap and ReleaseSnap.
struct VolumeSnapshot {
    BYTE* bitmap;  // the snapshot's cluster bitmap
    UINT32 bitCount;
    BYTE* changeMap;  // the copy of the driver's snapshot map (syncs)
    UINT32 mapBytes;
    bool armed;     // the split of this volume's change map is armed
    bool fullSync;  // the sync carries every used block (an unclean end of the machine)
};

VolumeSnapshot& SnapshotOf(UINT32 disk, UINT32 volume);
// Set while a set without any volume is held: a machine whose selected disks
// hold no snapshot-capable volume takes no snapshot, yet its backup makes and
// releases a set like any other.
bool& EmptySetHeld();
ChangeMapView ChangeMapOf(UINT32 disk, UINT32 volume);

// Takes the snapshots. prePost: the pre-snapshot script ran and ended with 0.
// secondary: the parameter block's status when the snapshot itself failed.
DWORD MakeSnap(bool* prePost, DWORD mode, DWORD* secondary);
// Gives the set back and tells the filter, for every volume MakeSnap armed,
// whether the split map was sent (cleared) or not (merged back). 0 or 100104.
DWORD ReleaseSnap(DWORD* secondary, DWORD mode);

// Held by whoever starts or releases the snapshot helper of the parameter
// block: both close the helper's handles, so one does so at a time.
std::mutex& SnapshotHelperLock();
// At the service's exit: releases the helper of a set still held, unless a
// worker the stop gave up on is starting or releasing the set at that moment;
// that call then ends the helper itself (a release always does, a start that
// sees the stop does), and the exit leaves it to it.
void ReleaseHeldSnapshots();

// Clears the clusters of one file of the snapshot from the bitmap.
void ExcludeFileClusters(const WCHAR* snapshotPath, BYTE* bitmap, UINT32 bitCount,
                         const WCHAR* fileName, UINT64 frontOffset, UINT32 clusterSize);

// Whether a volume entry takes part in snapshots and protection: a drive letter
// and a snapshot-capable partition type.
bool IsSnapshotVolume(const TocVolume& volume);

}  // namespace kvws
