// The full-backup work of tBSI: start, one block per wake, cancel and exit.
#include "backup_progress.h"
#include "backup_run.h"
#include "backup_blocks.h"
#include "error_names.h"
#include "probe_blocks.h"
#include "sector_units.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"
#include "worker_calls.h"
#include "worker_work.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>
#include <win32/wformat.h>
#include <zlib.h>

namespace kvws {

namespace {

constexpr DWORD kNetPauseMs = 30000;
// Attempts to open a volume's first stream.
constexpr DWORD kHeadAttempts = 3;
// A volume's tries once its stream broke: every broken stream and every failed
// re-open after it counts, and the tenth gives the backup up.
constexpr DWORD kVolumeTries = 10;

HANDLE ExitRequest() {
    return Globals().events.backup[kBackupExit];
}

// The 30 s pause before the stream is opened again; false when an exit request
// or a cancel ended it, which the thread's own wait then takes.
bool NetPause() {
    return PauseUnlessExitOrCancel(ExitRequest(), Globals().events.backup[kBackupCancel],
                                   kNetPauseMs) == PauseEnd::kTimeUp;
}

TocDisk& CurrentDisk(const BackupWorker& w) {
    return Globals().toc.Disks[w.disk];
}

TocVolume& CurrentVolume(const BackupWorker& w) {
    return CurrentDisk(w).Volumes[w.volume];
}

// The counts of a volume start anew with each volume.
void BeginVolumeCounts(BackupWorker& w) {
    w.volumeTries = 0;
    w.volumeStartSectors = w.doneSectors;
}

void NextVolume(BackupWorker& w) {
    ++w.volume;
    w.block = 0;
    BeginVolumeCounts(w);
}

void NextDisk(BackupWorker& w) {
    ++w.disk;
    w.volume = 0;
    w.block = 0;
    BeginVolumeCounts(w);
}

DWORD OpenStream(BackupWorker& w) {
    const TocVolume& volume = CurrentVolume(w);
    return OpenImageStream(w.stream, Globals().transferKey, w.config, volume.Name,
                           ToUnits512(volume.NSect, CurrentDisk(w).SectorSize), ZQNET_STREAM_FULL);
}

// The read-ahead of the current volume from the worker's block, started (once
// per volume); nullptr when its buffers could not be made (the backup failed,
// written).
BlockPipeline* StartReadAhead(BackupWorker& w) {
    BlockPipeline* pipeline = ReadAheadPipeline(w.readAhead, w.config.compress);
    if (pipeline == nullptr) {
        LogLine(u"tBSI: Compress_%u_%u_%I64u: %d", w.disk, w.volume, w.block, Z_MEM_ERROR);
        FailBackup(w, KVWERR_INPROG_BSI_MEM, static_cast<DWORD>(Z_MEM_ERROR));
        return nullptr;
    }
    PlaceReadAhead(w.readAhead, w.disk, w.volume, w.block);
    StartBackupReadAhead(w, *pipeline);
    return pipeline;
}

// Opens the source and the stream of the current volume; false when the backup
// failed (written), the service stops or the backup is cancelled. The blocks
// are read and compressed ahead from the moment the source is open, while the
// SSH client connects. The volume's first stream has three attempts; once a
// stream of the volume broke, each failed attempt is one of its tries.
bool OpenVolume(BackupWorker& w) {
    const TocDisk& disk = CurrentDisk(w);
    const TocVolume& volume = CurrentVolume(w);
    if (volume.VssSnap[0] != 0) {
        LogLine(u"tBSI: Vol_%u_%u: %c: Start", w.disk, w.volume, CurrentLetter(w));
        w.source = OpenForReading(volume.VssSnap);
        if (w.source == INVALID_HANDLE_VALUE) {
            LogLine(u"tBSI: SnapOpen_%u_%u_%I64u: %c:", w.disk, w.volume, w.block,
                    CurrentLetter(w));
            FailBackup(w, KVWERR_INPROG_BSI_DISK, KVWERR_BSI_VSS_OPEN);
            return false;
        }
    } else {
        LogLine(u"tBSI: Vol_%u_%u: Start", w.disk, w.volume);
        WCHAR drivePath[64];
        KvFormatW(drivePath, 64, u"\\\\.\\PhysicalDrive%u", disk.WinDiskNo);
        w.source = OpenForReading(drivePath);
        if (w.source == INVALID_HANDLE_VALUE) {
            LogLine(u"tBSI: DiskOpen_%u_%u_%I64u", w.disk, w.volume, w.block);
            FailBackup(w, KVWERR_INPROG_BSI_DISK, KVWERR_BSI_VOL_OPEN);
            return false;
        }
    }
    if (w.block < volume.Blocks64K && StartReadAhead(w) == nullptr) {
        return false;
    }
    const bool afterBreak = w.volumeTries != 0;
    for (DWORD attempt = 1;; ++attempt) {
        DWORD code = OpenStream(w);
        if (code == ZQNET_SUCCESS) {
            w.streamStartBlocks = w.blocksSent;
            return true;
        }
        if (!afterBreak && attempt == kHeadAttempts) {
            LogLine(u"tBSI: NetHead_GiveUp_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                    NetCodeName(code).c_str());
            FailBackup(w, KVWERR_INPROG_BSI_NET, KVWERR_BSI_NET_OPENPART);
            return false;
        }
        LogLine(u"tBSI: NetHead_Retry_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                NetCodeName(code).c_str());
        if (!NetPause()) {
            return false;
        }
        if (afterBreak && ++w.volumeTries >= kVolumeTries) {
            LogLine(u"tBSI: NetWrite_GiveUp_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                    NetCodeName(code).c_str());
            FailBackup(w, KVWERR_INPROG_BSI_NET, KVWERR_BSI_NET_WRITEPART);
            return false;
        }
    }
}

// Whether the volume may be sent again after its stream broke; false when
// this break was its last try.
bool VolumeTryLeft(const BackupWorker& w) {
    return w.volumeTries + 1 < kVolumeTries;
}

// A stream that broke is never ended: blocks the SSH client took before the
// break may not have reached the server, and an end block after them would
// have the server take an image with holes for a whole one. The stream is cut
// (the server keeps its last good image), the reading stops, and the next wake
// opens the volume again and sends it from its first block in a new stream,
// its sectors counted anew. Then the pause before the new stream (an exit
// request or a cancel ends it, and the thread's frame sees the request).
void SendVolumeAgain(BackupWorker& w) {
    CutImageStream(w.stream, Globals().transferKey);
    DropReadAhead(w.readAhead);
    CloseAndClear(w.source);
    ++w.volumeTries;
    LogLine(u"tBSI: Vol_%u_%u: Again_%u: Sent_%I64u", w.disk, w.volume, w.volumeTries,
            w.blocksSent - w.streamStartBlocks);
    w.block = 0;
    w.doneSectors = w.volumeStartSectors;
    NetPause();
}

void EndVolume(BackupWorker& w) {
    WriteBackupProgress(w, true);
    const bool snapshot = CurrentVolume(w).VssSnap[0] != 0;
    DropReadAhead(w.readAhead);  // the reader is done with the source
    CloseAndClear(w.source);
    if (snapshot) {
        LogLine(u"tBSI: Vol_%u_%u: %c: OK", w.disk, w.volume, CurrentLetter(w));
    } else {
        LogLine(u"tBSI: Vol_%u_%u: OK", w.disk, w.volume);
    }
    if (w.stream.open) {
        DWORD closed = CloseImageStream(w.stream, Globals().transferKey);
        if (closed != ZQNET_SUCCESS) {
            // The server may not have taken the end block: the volume goes again.
            if (VolumeTryLeft(w)) {
                LogLine(u"tBSI: NetClose_Retry_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                        NetCodeName(closed).c_str());
                SendVolumeAgain(w);
                return;
            }
            LogLine(u"tBSI: NetClose_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                    NetCodeName(closed).c_str());
            FailBackup(w, KVWERR_INPROG_BSI_NET, closed);
            return;
        }
    }
    NextVolume(w);
}

// Sends the compressed block; false when it was not sent: the stream broke and
// the volume goes again from its first block, the backup failed (written) or
// the service stops.
bool SendBlock(BackupWorker& w, const BYTE* compressed, UINT32 length) {
    DWORD code = SendImageBlock(w.stream, w.block, length, compressed);
    if (code == ZQNET_SUCCESS) {
        return true;
    }
    LogLine(u"tBSI: NetWrite_Retry_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
            NetCodeName(code).c_str());
    // A pipe that refused a write carries nothing further in order, whether the
    // client is still there or not: the stream is given up either way.
    const int pid = static_cast<int>(w.stream.process.dwProcessId);
    if (IsProcessAlive(w.stream.process.dwProcessId) != 0) {
        LogLine(u"tBSI: NetWrite_Retry_%u_%u_%I64u: PID_%d_Retry_Max", w.disk, w.volume, w.block,
                pid);
    } else {
        LogLine(u"tBSI: NetWrite_Retry_%u_%u_%I64u: PID_%d_Exit", w.disk, w.volume, w.block, pid);
    }
    if (!VolumeTryLeft(w)) {
        LogLine(u"tBSI: NetWrite_GiveUp_%u_%u_%I64u: %s", w.disk, w.volume, w.block,
                NetCodeName(code).c_str());
        FailBackup(w, KVWERR_INPROG_BSI_NET, KVWERR_BSI_NET_WRITEPART);
        return false;
    }
    SendVolumeAgain(w);
    return false;
}

}  // namespace

HANDLE OpenForReading(const WCHAR* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

void StartBackup(BackupWorker& worker, bool protect) {
    worker.protect = protect;
    worker.prePost = false;
    worker.disk = worker.volume = 0;
    worker.block = 0;
    worker.blocksSent = 0;
    if (StartBsi(worker) != 0) {
        return;
    }
    worker.totalSectors = CountBsiSectors();
    worker.doneSectors = 0;
    BeginVolumeCounts(worker);
    WriteBackupProgress(worker, true);
    RunBackupStep(worker);
}

void RunBackupStep(BackupWorker& w) {
    ServiceGlobals& g = Globals();
    if (w.disk >= g.toc.DiskCount || w.disk >= KV_TOC_MAX_DISKS) {
        FinishBackup(w);
        return;
    }
    const TocDisk& disk = CurrentDisk(w);
    if (disk.Selected == 0) {
        LogLine(u"tBSI: Disk_%u: Skip", w.disk);
        NextDisk(w);
        return;
    }
    if (w.volume >= disk.VolumeCount || w.volume >= KV_TOC_MAX_VOLUMES) {
        NextDisk(w);
        return;
    }
    const TocVolume& volume = CurrentVolume(w);
    if (IsBootRecordEntry(volume)) {
        LogLine(u"tBSI: Vol_%u_%u: Skip", w.disk, w.volume);
        NextVolume(w);
        return;
    }
    if (!w.stream.open && !OpenVolume(w)) {
        return;
    }
    if (w.block >= volume.Blocks64K) {
        EndVolume(w);
        return;
    }
    BlockPipeline* pipeline = StartReadAhead(w);
    if (pipeline == nullptr) {
        return;
    }
    const PipelineSlot* slot = pipeline->TakeOldest();
    if (slot == nullptr) {
        w.block = volume.Blocks64K;  // the next wake ends the volume
        return;
    }
    const BlockRead read = w.readAhead.reads[slot->index];
    if (!ReportBackupRead(w, read)) {
        return;  // failed (the read-ahead is gone), or the next wake ends the volume
    }
    if (slot->result != Z_OK) {
        LogLine(u"tBSI: Compress_%u_%u_%I64u: %d", w.disk, w.volume, w.block, slot->result);
        FailBackup(w, KVWERR_INPROG_BSI_MEM, static_cast<DWORD>(slot->result));
        return;
    }
    if (!SendBlock(w, slot->compressed, slot->compressedBytes)) {
        return;  // the slot is gone with the read-ahead
    }
    pipeline->ReleaseOldest();
    ++w.blocksSent;
    if (ProgressDue(w.blocksSent)) {
        WriteBackupProgress(w, false);
    }
    ++w.block;
}

void CancelBackup(BackupWorker& w) {
    LogLine(u"tBSI: Cancel Start");
    WriteBackupProgress(w, true);
    w.bsi.state = ZQSDB_STATEBSI_CANCEL;
    w.bsi.bsitype = ZQSDB_STATEBSITYPE_CANCEL;
    ZQSDB_setbsi(Globals().db, &w.bsi);
    DWORD ended = EndBsi(w, true);
    if (ended != 0) {
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_END_BSI_CANCEL, ended, ZQSDB_STATEMAN_NO);
    } else {
        SetBsiDbState(w, ZQSDB_STATEBSI_COMPLETED, 0, 0, ZQSDB_STATEMAN_NO);
    }
    LogLine(u"tBSI: Cancel OK");
}

void BreakBackupForExit(BackupWorker& w) {
    EndBsi(w, true);
}

}  // namespace kvws
