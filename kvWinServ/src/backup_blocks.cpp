#include "backup_blocks.h"

#include "backup_run.h"
#include "error_names.h"
#include "probe_blocks.h"
#include "sector_units.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"

#include <kv/service_codes.h>

#include <cstring>

namespace kvws {

namespace {

TocDisk& CurrentDisk(const BackupWorker& w) {
    return Globals().toc.Disks[w.disk];
}

TocVolume& CurrentVolume(const BackupWorker& w) {
    return CurrentDisk(w).Volumes[w.volume];
}

// The next used block of a snapshot volume from the reading's position; the
// blocks without used clusters on the way are passed over.
BlockRead ReadSnapshotBlock(const BackupWorker& w, ReadAhead& ahead, BYTE* buffer) {
    const TocVolume& volume = CurrentVolume(w);
    const VolumeSnapshot& snap = SnapshotOf(w.disk, w.volume);
    BlockRead read;
    for (; ahead.nextBlock < volume.Blocks64K; ++ahead.nextBlock) {
        std::memset(buffer, 0, kBlockBytes);
        UINT32 used = 0;
        UINT32 reads = 0;
        UINT32 badRead = 0;
        DWORD code = ProbeReadBlock(w.source, snap.bitmap, snap.bitCount, volume.ClusterSize,
                                    ahead.nextBlock, buffer, &used, &reads, &badRead);
        read.badRead = read.badRead || badRead != 0;
        read.block = ahead.nextBlock;
        if (code != 0) {
            read.outcome = BlockRead::kFailed;
            read.code = code;
            return read;
        }
        if (used != 0) {
            read.outcome = BlockRead::kBlock;
            read.used = used;
            read.reads = reads;
            ++ahead.nextBlock;
            return read;
        }
    }
    read.outcome = BlockRead::kEnd;
    read.block = volume.Blocks64K;
    return read;
}

// The block at the reading's position of a volume read whole from its drive.
BlockRead ReadRawBlock(const BackupWorker& w, ReadAhead& ahead, BYTE* buffer) {
    const TocDisk& disk = CurrentDisk(w);
    const TocVolume& volume = CurrentVolume(w);
    BlockRead read;
    read.block = ahead.nextBlock;
    std::memset(buffer, 0, kBlockBytes);
    UINT32 badRead = 0;
    DWORD code =
        ProbeReadRawBlock(w.source, ToUnits512(volume.NSect, disk.SectorSize),
                          ToUnits512(volume.Lba, disk.SectorSize), read.block, &badRead, buffer);
    read.badRead = badRead != 0;
    if (code != 0) {
        read.outcome = BlockRead::kFailed;
        read.code = code;
        return read;
    }
    read.outcome = BlockRead::kBlock;
    ++ahead.nextBlock;
    return read;
}

}  // namespace

void ReadBackupBlocksAhead(BackupWorker& w, BlockPipeline& pipeline) {
    ReadAhead& ahead = w.readAhead;
    const TocVolume& volume = CurrentVolume(w);
    const bool snapshot = volume.VssSnap[0] != 0;
    while (!ahead.ended) {
        if (!snapshot && ahead.nextBlock >= volume.Blocks64K) {
            ahead.ended = true;  // every block of the drive's range is read
            break;
        }
        PipelineSlot* slot = pipeline.NextFree();
        if (slot == nullptr) {
            break;
        }
        BlockRead& read = ahead.reads[slot->index];
        read = snapshot ? ReadSnapshotBlock(w, ahead, slot->block)
                        : ReadRawBlock(w, ahead, slot->block);
        if (read.outcome == BlockRead::kBlock) {
            pipeline.Queue(slot, w.config.compress);
        } else {
            ahead.ended = true;
            pipeline.Hold(slot);
        }
    }
}

bool ReportBackupRead(BackupWorker& w, const BlockRead& read) {
    const TocVolume& volume = CurrentVolume(w);
    const bool snapshot = volume.VssSnap[0] != 0;
    w.block = read.block;
    if (read.badRead) {
        w.state.readerr = 1;
        ZQSDB_setstate(Globals().db, &w.state);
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
