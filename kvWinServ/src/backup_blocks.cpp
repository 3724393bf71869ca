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

// Reads a snapshot block's used clusters with `source` into the buffer.
BlockRead ReadSnapshotBlockWith(const BackupWorker& w, HANDLE source, UINT64 block, BYTE* buffer) {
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
    } else if (used != 0) {
        read.outcome = BlockRead::kBlock;
        read.used = used;
        read.reads = reads;
    } else {
        read.outcome = BlockRead::kEnd;  // nothing used: passed over
    }
    return read;
}

// The next used block of a snapshot volume from the reading's position; the
// blocks without used clusters on the way are passed over.
BlockRead ReadSnapshotBlock(const BackupWorker& w, ReadAhead& ahead, BYTE* buffer) {
    const TocVolume& volume = CurrentVolume(w);
    bool badRead = false;
    for (; ahead.nextBlock < volume.Blocks64K; ++ahead.nextBlock) {
        BlockRead read = ReadSnapshotBlockWith(w, w.source, ahead.nextBlock, buffer);
        badRead = badRead || read.badRead;
        read.badRead = badRead;
        if (read.outcome != BlockRead::kEnd) {
            if (read.outcome == BlockRead::kBlock) {
                ++ahead.nextBlock;
            }
            return read;
        }
    }
    BlockRead read;
    read.outcome = BlockRead::kEnd;
    read.block = volume.Blocks64K;
    read.badRead = badRead;
    return read;
}

// The block at a place of a volume read whole from its drive, with `source`.
BlockRead ReadRawBlockWith(const BackupWorker& w, HANDLE source, UINT64 block, BYTE* buffer) {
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

// The block at the reading's position of a volume read whole from its drive.
BlockRead ReadRawBlock(const BackupWorker& w, ReadAhead& ahead, BYTE* buffer) {
    BlockRead read = ReadRawBlockWith(w, w.source, ahead.nextBlock, buffer);
    if (read.outcome == BlockRead::kBlock) {
        ++ahead.nextBlock;
    }
    return read;
}

// Claims the next block to read for the slot: a used block of a snapshot, or
// the next block of a drive's range; false at the end of the volume.
bool ClaimBlock(BackupWorker& w, const PipelineSlot& slot) {
    ReadAhead& reading = w.readAhead;
    const TocVolume& volume = CurrentVolume(w);
    const bool snapshot = volume.VssSnap[0] != 0;
    BlockRead& read = reading.reads[slot.index];
    read = BlockRead{};
    for (; reading.nextBlock < volume.Blocks64K; ++reading.nextBlock) {
        if (!snapshot || ProbeBlockToRead(SnapshotOf(w.disk, w.volume).bitmap,
                                          SnapshotOf(w.disk, w.volume).bitCount, volume.ClusterSize,
                                          reading.nextBlock)) {
            read.block = reading.nextBlock++;
            return true;
        }
    }
    read.outcome = BlockRead::kEnd;
    read.block = volume.Blocks64K;
    return false;
}

// Reads the block claimed for the slot, with a handle of its own.
bool ReadClaimedBlock(BackupWorker& w, PipelineSlot& slot) {
    ReadAhead& reading = w.readAhead;
    const bool snapshot = CurrentVolume(w).VssSnap[0] != 0;
    BlockRead& read = reading.reads[slot.index];
    HANDLE source = TakeReadHandle(reading);
    read = snapshot ? ReadSnapshotBlockWith(w, source, read.block, slot.block)
                    : ReadRawBlockWith(w, source, read.block, slot.block);
    ReturnReadHandle(reading, source);
    if (read.outcome == BlockRead::kEnd) {
        // The claim found used clusters where the read found none: the block
        // goes as read (zeros) rather than end the volume here.
        read.outcome = BlockRead::kBlock;
    }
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
    // The reader uses the worker's disk, volume and source handle, which stay as
    // they are until the reading is dropped, and the read-ahead's position.
    // Several reader threads each read with a handle of their own.
    if (PrepareReadHandles(ahead, w.source, [&w] { return OpenSourceAgain(w); })) {
        pipeline.StartReading([&w](PipelineSlot& slot) { return ClaimBlock(w, slot); },
                              [&w](PipelineSlot& slot) { return ReadClaimedBlock(w, slot); },
                              w.config.compress);
        return;
    }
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
