#include "backup_blocks.h"

#include "backup_run.h"
#include "error_names.h"
#include "probe_blocks.h"
#include "sector_units.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"

#include <kv/service_codes.h>

#include <win32/wformat.h>

#include <cstring>

namespace kvws {

namespace {

TocDisk& CurrentDisk(const BackupWorker& w) {
    return Globals().toc.Disks[w.disk];
}

TocVolume& CurrentVolume(const BackupWorker& w) {
    return CurrentDisk(w).Volumes[w.volume];
}

// Reads a snapshot block's used clusters with `source` into the buffer. The
// block was claimed for its used clusters; should the read find none, the block
// goes as read (zeros) rather than end the volume there.
BlockRead ReadSnapshotBlock(const BackupWorker& w, HANDLE source, UINT64 block, BYTE* buffer) {
    const TocVolume& volume = CurrentVolume(w);
    const VolumeSnapshot& snap = SnapshotOf(w.disk, w.volume);
    std::memset(buffer, 0, kBlockBytes);
    BlockRead read;
    read.block = block;
    UINT32 used = 0;
    UINT32 reads = 0;
    UINT32 badRead = 0;
    DWORD code = ProbeReadBlock(source, snap.bitmap, snap.bitCount, volume.ClusterSize, block,
                                buffer, &used, &reads, &badRead);
    read.badRead = badRead != 0;
    if (code != 0) {
        read.outcome = BlockRead::kFailed;
        read.code = code;
        return read;
    }
    read.outcome = BlockRead::kBlock;
    read.used = used;
    read.reads = reads;
    return read;
}

// The block at a place of a volume read whole from its drive, with `source`.
BlockRead ReadRawBlock(const BackupWorker& w, HANDLE source, UINT64 block, BYTE* buffer) {
    const TocDisk& disk = CurrentDisk(w);
    const TocVolume& volume = CurrentVolume(w);
    BlockRead read;
    read.block = block;
    std::memset(buffer, 0, kBlockBytes);
    UINT32 badRead = 0;
    DWORD code =
        ProbeReadRawBlock(source, ToUnits512(volume.NSect, disk.SectorSize),
                          ToUnits512(volume.Lba, disk.SectorSize), read.block, &badRead, buffer);
    read.badRead = badRead != 0;
    if (code != 0) {
        read.outcome = BlockRead::kFailed;
        read.code = code;
        return read;
    }
    read.outcome = BlockRead::kBlock;
    return read;
}

// Claims the next block to read for the slot: a used block of a snapshot (the
// blocks without used clusters on the way are passed over), or the next block
// of a drive's range; false at the end of the volume.
bool ClaimBlock(BackupWorker& w, const PipelineSlot& slot) {
    ReadAhead& reading = w.readAhead;
    const TocVolume& volume = CurrentVolume(w);
    const bool snapshot = volume.VssSnap[0] != 0;
    const VolumeSnapshot& snap = SnapshotOf(w.disk, w.volume);
    BlockRead& read = reading.reads[slot.index];
    read = BlockRead{};
    for (; reading.nextBlock < volume.Blocks64K; ++reading.nextBlock) {
        if (!snapshot ||
            ProbeBlockToRead(snap.bitmap, snap.bitCount, volume.ClusterSize, reading.nextBlock)) {
            read.block = reading.nextBlock++;
            return true;
        }
    }
    read.outcome = BlockRead::kEnd;
    read.block = volume.Blocks64K;
    return false;
}

// Reads the block claimed for the slot, with a handle no other read holds.
bool ReadClaimedBlock(BackupWorker& w, PipelineSlot& slot) {
    ReadAhead& reading = w.readAhead;
    const bool snapshot = CurrentVolume(w).VssSnap[0] != 0;
    BlockRead& read = reading.reads[slot.index];
    HANDLE source = TakeReadHandle(reading);
    read = snapshot ? ReadSnapshotBlock(w, source, read.block, slot.block)
                    : ReadRawBlock(w, source, read.block, slot.block);
    ReturnReadHandle(reading, source);
    return read.outcome == BlockRead::kBlock;
}

// A second handle on the volume being read (its snapshot or its drive).
HANDLE OpenSourceAgain(const BackupWorker& w) {
    const TocVolume& volume = CurrentVolume(w);
    WCHAR drivePath[64];
    const WCHAR* path = volume.VssSnap;
    if (path[0] == 0) {
        KvFormatW(drivePath, 64, u"\\\\.\\PhysicalDrive%u", CurrentDisk(w).WinDiskNo);
        path = drivePath;
    }
    return OpenForReading(path);
}

}  // namespace

void StartBackupReadAhead(BackupWorker& w, BlockPipeline& pipeline) {
    ReadAhead& ahead = w.readAhead;
    if (ahead.reading) {
        return;
    }
    ahead.reading = true;
    // The reading uses the worker's disk, volume and source handle, which stay as
    // they are until the reading is dropped, and the read-ahead's position. With
    // a handle for each reader thread the claimed blocks are read at once;
    // otherwise each block is claimed and read in turn with the source.
    if (PrepareReadHandles(ahead, w.source, [&w] { return OpenSourceAgain(w); })) {
        pipeline.StartReading([&w](PipelineSlot& slot) { return ClaimBlock(w, slot); },
                              [&w](PipelineSlot& slot) { return ReadClaimedBlock(w, slot); },
                              w.config.compress);
        return;
    }
    pipeline.StartReading(
        [&w](PipelineSlot& slot) { return ClaimBlock(w, slot) && ReadClaimedBlock(w, slot); },
        w.config.compress);
}

bool ReportBackupRead(BackupWorker& w, const BlockRead& read) {
    const TocVolume& volume = CurrentVolume(w);
    const bool snapshot = volume.VssSnap[0] != 0;
    w.block = read.block;
    if (read.badRead) {
        w.state.readerr = 1;
        ZQSDB_setworkerrows(Globals().db, &w.state, nullptr, nullptr);
    }
    if (read.outcome == BlockRead::kEnd) {
        return false;
    }
    if (read.outcome == BlockRead::kFailed) {
        if (snapshot) {
            LogLine(u"tBSI: SnapRead_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                    ProbeCodeName(read.code).c_str());
            FailBackup(w, KVWERR_INPROG_BSI_DISK, read.code);
        } else {
            LogLine(u"tBSI: VolRead_%u_%u_%I64u", w.disk, w.volume, w.block);
            FailBackup(w, KVWERR_INPROG_BSI_DISK, KVWERR_BSI_VOL_READ);
        }
        return false;
    }
    if (snapshot) {
        const UINT64 sectors = static_cast<UINT64>(read.used) * volume.ClusterSize / kUnitBytes;
        w.doneSectors += sectors;
        LogDetailLine(kLogBlocks,
                      u"tBSI: SnapRead_%u_%u_%I64u: BlockEnd: %I64u, UsedClust: %u, "
                      u"FragCount: %u, tmpnsect: %I64u, done_nsect: %I64u",
                      w.disk, w.volume, w.block, w.block + 1, read.used, read.reads, sectors,
                      w.doneSectors);
    } else {
        w.doneSectors += kBlockBytes / kUnitBytes;
        LogDetailLine(kLogBlocks, u"tBSI: VolRead_%u_%u_%I64u: done_nsect: %I64u", w.disk, w.volume,
                      w.block, w.doneSectors);
    }
    return true;
}

}  // namespace kvws
