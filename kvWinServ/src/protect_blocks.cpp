/*
 * Reads tCIB's changed blocks ahead on the pipeline's reader thread: each slot's reader call walks
 * the change map from the read-ahead's position to the next marked block whose snapshot read finds
 * used clusters, and stores the outcome in that slot's BlockRead. When the block's turn comes,
 * ReportSyncRead turns the stored outcome into log lines, the state row's read-error flag or a
 * failed sync. The worker's disk, volume and source handle must stay fixed while the reading runs.
 */
#include "protect_blocks.h"

#include "change_map_bits.h"
#include "error_names.h"
#include "probe_blocks.h"
#include "protect_run.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"

#include <kv/service_codes.h>

#include <cstring>

namespace kvws {

namespace {

TocVolume& CurrentVolume(const ProtectWorker& w) {
    return Globals().toc.Disks[w.disk].Volumes[w.volume];
}

WCHAR Letter(const ProtectWorker& w) {
    const WCHAR letter = CurrentVolume(w).DriveLetter;
    // A volume with no letter shows as '-' in the log lines.
    return letter != 0 ? letter : u'-';
}

// The next marked block with used clusters from the reading's position.
BlockRead ReadChangedBlock(ProtectWorker& w, ReadAhead& ahead, BYTE* buffer) {
    const TocVolume& volume = CurrentVolume(w);
    const VolumeSnapshot& snap = SnapshotOf(w.disk, w.volume);
    const ChangeMapView map = ChangeMapOf(w.disk, w.volume);
    // The buffer is zeroed once, before the first block is tried.
    std::memset(buffer, 0, kBlockBytes);
    BlockRead read;
    for (;; ++ahead.nextBlock) {
        // The search starts at the position; the loop's ++ then steps past a marked block whose
        // read found no used cluster.
        ahead.nextBlock = NextMarkedBlock(map, ahead.nextBlock, volume.Blocks64K);
        read.block = ahead.nextBlock;
        if (ahead.nextBlock >= volume.Blocks64K) {
            read.outcome = BlockRead::kEnd;
            return read;
        }
        bool pastMap = false;
        // Only the past-map flag is wanted; the first block past the map is noted once per worker,
        // through pastMapLogged.
        BlockMarked(map, ahead.nextBlock, &pastMap);
        if (pastMap && !w.pastMapLogged) {
            read.pastMap = true;
            read.pastMapBlock = ahead.nextBlock;
            w.pastMapLogged = true;
        }
        UINT32 used = 0;
        UINT32 reads = 0;
        UINT32 badRead = 0;
        DWORD code = ProbeReadBlock(w.source, snap.bitmap, snap.bitCount, volume.ClusterSize,
                                    ahead.nextBlock, buffer, &used, &reads, &badRead);
        // Kept across the blocks skipped in one call, so a bad read in a block with no used
        // cluster still reaches the block that is returned.
        read.badRead = read.badRead || badRead != 0;
        if (code != 0) {
            read.outcome = BlockRead::kFailed;
            read.code = code;
            return read;
        }
        if (used != 0) {
            read.outcome = BlockRead::kBlock;
            read.used = used;
            read.reads = reads;
            // The position moves past the returned block, so the next slot's search starts after
            // it.
            ++ahead.nextBlock;
            return read;
        }
    }
}

}  // namespace

void StartSyncReadAhead(ProtectWorker& w, BlockPipeline& pipeline) {
    ReadAhead& ahead = w.readAhead;
    // A second call does nothing until the reading is dropped and `reading` cleared.
    if (ahead.reading) {
        return;
    }
    ahead.reading = true;
    // The reader uses the worker's disk, volume, source handle and past-map note,
    // which the worker leaves as they are until the reading is dropped, and the
    // read-ahead's position.
    pipeline.StartReading(
        [&w](PipelineSlot& slot) {
            BlockRead& read = w.readAhead.reads[slot.index];
            read = ReadChangedBlock(w, w.readAhead, slot.block);
            // False after an end or a failure stops the reading; that outcome stays in the slot
            // for ReportSyncRead.
            return read.outcome == BlockRead::kBlock;
        },
        w.config.compress);
}

bool ReportSyncRead(ProtectWorker& w, const BlockRead& read) {
    if (read.pastMap) {
        // The volume grew after its map was made: what lies past the map is sent.
        LogLine(u"tCIB: PastMap_%u_%u_%I64u: %c: %u", w.disk, w.volume, read.pastMapBlock,
                Letter(w), ChangeMapOf(w.disk, w.volume).byteCount);
    }
    w.block = read.block;
    // The flag is written to the state row as soon as the read is reported, even for a block that
    // is then sent.
    if (read.badRead) {
        w.state.readerr = 1;
        ZQSDB_setworkerrows(Globals().db, &w.state, nullptr, nullptr);
    }
    if (read.outcome == BlockRead::kEnd) {
        return false;
    }
    if (read.outcome == BlockRead::kFailed) {
        LogLine(u"tCIB: SnapRead_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                ProbeCodeName(read.code).c_str());
        FailSync(w, KVWERR_SOFT_CIB_DISK, read.code);
        return false;
    }
    LogDetailLine(kLogBlocks, u"tCIB: SnapRead_%u_%u_%I64u: UsedClust: %u", w.disk, w.volume,
                  w.block, read.used);
    return true;
}

}  // namespace kvws
