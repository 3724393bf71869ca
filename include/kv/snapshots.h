// Copy-on-write snapshots of a volume device (the shadow-copy driver's core).
// One KvCowVolume sits in a volume's stack above the device it protects: before
// a write changes a block, the block's old content is kept for every snapshot
// that has not kept it yet. A snapshot is a read-only block device that reads as
// of the instant it was made; mount it with KvVolumeMount(KV_MOUNT_READ_ONLY) to
// get its file-system view.
//
// Making a snapshot consistent is the caller's part: stop new writes, let those
// in flight finish, flush the file system, then KvCowCreateSnapshot, then let
// writes go again. The cost of a snapshot is proportional to the blocks changed
// after it was made, not to the size of the volume.
#pragma once

#include <kv/block_device.h>

KV_BEGIN_C

typedef struct KvCowVolume KvCowVolume;
typedef struct KvSnapshot KvSnapshot;

// Blocks are kept in units of this many bytes.
#define KV_COW_BLOCK_SIZE 65536u

// `lower` is the device below (old contents are read from it, and the snapshots
// read their unchanged blocks from it); kept blocks go to an unnamed file in
// `diffAreaFolder` (the temporary folder when null).
KV_EXPORT DWORD KvCowCreate(const KvBlockDevice* lower, const char* diffAreaFolder,
                            KvCowVolume** cow);
// Releases the snapshots still alive and the diff area.
KV_EXPORT void KvCowDestroy(KvCowVolume* cow);

// Call before a write of [offset, offset + length) passes down to the lower
// device. Writes that passed this call must have reached the lower device
// before KvCowCreateSnapshot is called (the commit drains writes in flight).
// When the old content cannot be kept (diff area full or failing), the
// snapshots that needed it are lost (their reads fail with ERROR_NOT_READY)
// and the write may still go ahead: a snapshot never blocks the live volume.
KV_EXPORT DWORD KvCowBeforeWrite(KvCowVolume* cow, uint64_t offset, uint64_t length);
// The live device through the layer: reads from the lower device, writes keep
// the old content first and then go down, both under the layer's lock, so a
// snapshot is never made in the middle of such a write. The lower device must
// therefore not hold a write until a snapshot is made (hold writes above).
KV_EXPORT const KvBlockDevice* KvCowBlockDevice(KvCowVolume* cow);

KV_EXPORT DWORD KvCowCreateSnapshot(KvCowVolume* cow, KvSnapshot** snapshot);
// The snapshot's read-only device; writes fail with ERROR_WRITE_PROTECT.
KV_EXPORT const KvBlockDevice* KvSnapshotBlockDevice(KvSnapshot* snapshot);
// Blocks kept for this snapshot so far.
KV_EXPORT uint64_t KvSnapshotKeptBlocks(KvSnapshot* snapshot);
// Deletes the snapshot; a volume mounted on its device must be unmounted first.
KV_EXPORT void KvSnapshotRelease(KvSnapshot* snapshot);

KV_END_C
