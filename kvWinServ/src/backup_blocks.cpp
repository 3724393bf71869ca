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

void StartBackupReadAhead(BackupWorker& w, BlockPipeline& pipeline) {
    ReadAhead& ahead = w.readAhead;
    if (ahead.reading) {
        return;
    }
    ahead.reading = true;
    // The reader uses the worker's disk, volume and source handle, which stay as
    // they are until the reading is dropped, and the read-ahead's position.
    pipeline.StartReading(
        [&w](PipelineSlot& slot) {
            ReadAhead& reading = w.readAhead;
            const TocVolume& volume = CurrentVolume(w);
            BlockRead& read = reading.reads[slot.index];
            if (volume.VssSnap[0] != 0) {
                read = ReadSnapshotBlock(w, reading, slot.block);
            } else if (reading.nextBlock < volume.Blocks64K) {
                read = ReadRawBlock(w, reading, slot.block);
            } else {
                read = BlockRead{};  // every block of the drive's range is read
                read.block = volume.Blocks64K;
            }
            return read.outcome == BlockRead::kBlock;
        },
        w.config.compress);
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
