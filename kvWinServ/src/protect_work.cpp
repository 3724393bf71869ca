// The protection work of tCIB: its start, the periodic map saves and syncs, one
// block per wake while a sync runs, cancel and exit.
#include "backup_progress.h"
#include "change_map_bits.h"
#include "database_faults.h"
#include "disk_map.h"
#include "error_names.h"
#include "filter_control.h"
#include "full_sync.h"
#include "option_checks.h"
#include "probe_blocks.h"
#include "protect_blocks.h"
#include "protect_run.h"
#include "sector_units.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"
#include "worker_calls.h"
#include "worker_work.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>
#include <zlib.h>

namespace kvws {

namespace {

ULONGLONG Now() {
    return ZQSDB_FTasSec(nullptr, nullptr);
}

TocDisk& CurrentDisk(const ProtectWorker& w) {
    return Globals().toc.Disks[w.disk];
}

TocVolume& CurrentVolume(const ProtectWorker& w) {
    return CurrentDisk(w).Volumes[w.volume];
}

WCHAR Letter(const ProtectWorker& w) {
    const WCHAR letter = CurrentVolume(w).DriveLetter;
    return letter != 0 ? letter : u'-';
}

void NextVolume(ProtectWorker& w) {
    ++w.volume;
    w.block = 0;
}

// Closes the source and the stream; a failed close is logged and its code kept.
// A sync that failed cuts its stream instead: an end block would have the server
// put the blocks of a sync cut short into the image, a mix of two snapshots.
DWORD CloseSourceAndStream(ProtectWorker& w, bool failed) {
    StopReadAhead(w.readAhead);
    CloseAndClear(w.source);
    if (failed) {
        CutImageStream(w.stream, Globals().transferKey);
        return 0;
    }
    if (!w.stream.open) {
        return 0;
    }
    DWORD closed = CloseImageStream(w.stream, Globals().transferKey);
    if (closed != ZQNET_SUCCESS) {
        LogLine(u"tCIB: End_netclose - %s", NetCodeName(closed).c_str());
    }
    return closed;
}

DWORD ReleaseLogged(DWORD mode, const WCHAR* failureLine) {
    DWORD secondary = 0;
    DWORD released = ReleaseSnap(&secondary, mode);
    if (released != 0) {
        LogLine(failureLine);
    }
    return released;
}

DWORD EndCib(ProtectWorker& w, bool cancel, bool failed) {
    DWORD result = CloseSourceAndStream(w, failed);
    if (result != 0) {
        failed = true;
    }
    if (!failed && !cancel) {
        const WCHAR* word = u"ciben";
        if (w.prePost) {
            UploadPrePostFlag(w.config, u"tCIB");
            word = u"cibensnap";
        }
        DWORD sent = LiveCommand(w.config, word);
        if (sent == ZQNET_SUCCESS) {
            DWORD released = ReleaseLogged(kReleaseSyncDone, u"tCIB: End_releasesnap");
            if (released != 0) {
                result = released;
            }
        } else {
            LogLine(u"tCIB: End_%s - %s", word, NetCodeName(sent).c_str());
            result = sent;
            DWORD released = ReleaseLogged(kReleaseSyncFailed, u"tCIB: End_releasesnap");
            if (released != 0) {
                result = released;
            }
        }
    }
    if (failed) {
        DWORD released = ReleaseLogged(kReleaseSyncFailed, u"tCIB: End_Int_releasesnap");
        if (released != 0) {
            result = released;
        }
        if (cancel) {
            DWORD sent = LiveCommand(w.config, u"cibfl");
            if (sent != ZQNET_SUCCESS) {
                LogLine(u"tCIB: End_cibfl - %s", NetCodeName(sent).c_str());
                result = sent;
            }
        }
    }
    return result;
}

}  // namespace

void FailSync(ProtectWorker& w, DWORD errcode1, DWORD errcode2) {
    w.lastSyncEnd = Now();
    EndCib(w, false, true);
    SetCibDbState(w, ZQSDB_STATECIB_ACT, errcode1, errcode2, ZQSDB_STATEMAN_CIB);
}

namespace {

DWORD StartCibSync(ProtectWorker& w) {
    DWORD code = LiveCommand(w.config, u"check");
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tCIB: Start_live_check - %s", NetCodeName(code).c_str());
        SetCibDbState(w, ZQSDB_STATECIB_ACT, KVWERR_SOFT_CIB_NET, KVWERR_SOFT_CIB_NET,
                      ZQSDB_STATEMAN_CIB);
        return code;
    }
    DWORD secondary = 0;
    code = MakeSnap(&w.prePost, kSnapSync, &secondary);
    if (code == KVWERR_DEFRAG_READ || code == KVWERR_DEFRAG_SET) {
        LogLine(u"tCIB: Start_MakeSnap_Defrag");
        SetCibDbState(w, ZQSDB_STATECIB_ACT, KVWERR_SOFT_CIB_DEFRAG, code, ZQSDB_STATEMAN_CIB);
        return code;
    }
    if (code != 0) {
        LogLine(u"tCIB: Start_MakeSnap_VSS");
        SetCibDbState(w, ZQSDB_STATECIB_ACT, KVWERR_SOFT_CIB_VSSFILTER,
                      secondary != 0 ? secondary : code, ZQSDB_STATEMAN_CIB);
        EndCib(w, false, true);
        return code;
    }
    code = LiveCommand(w.config, u"cibst");
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tCIB: Start_cibst - %s", NetCodeName(code).c_str());
        SetCibDbState(w, ZQSDB_STATECIB_ACT, KVWERR_SOFT_CIB_NET, KVWERR_SOFT_CIB_NET,
                      ZQSDB_STATEMAN_CIB);
        EndCib(w, false, true);
        return code;
    }
    w.cib.lastsyncsec = ZQSDB_FTasSec(nullptr, w.cib.lastsync);
    SetCibDbState(w, ZQSDB_STATECIB_INPROG, 0, 0, ZQSDB_STATEMAN_CIB);
    return 0;
}

bool OpenSyncVolume(ProtectWorker& w) {
    const TocVolume& volume = CurrentVolume(w);
    w.volumeBlocksSent = 0;
    w.pastMapLogged = false;
    LogDetailLine(kLogProgress, u"tCIB: Vol_%u_%u: %c: Start", w.disk, w.volume, Letter(w));
    w.source = CreateFileW(volume.VssSnap, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (w.source == INVALID_HANDLE_VALUE) {
        LogLine(u"tCIB: SnapOpen_%u_%u_%I64u: %c:", w.disk, w.volume, w.block, Letter(w));
        FailSync(w, KVWERR_SOFT_CIB_DISK, KVWERR_SOFT_CIB_DISK);
        return false;
    }
    DWORD code = OpenImageStream(w.stream, Globals().transferKey, w.config, volume.Name,
                                 ToUnits512(volume.NSect, CurrentDisk(w).SectorSize),
                                 ZQNET_STREAM_PROTECTION);
    if (code != ZQNET_SUCCESS) {
        LogLine(u"tCIB: NetHead_%u_%u_%I64u: %c: %s", w.disk, w.volume, w.block, Letter(w),
                NetCodeName(code).c_str());
        FailSync(w, KVWERR_SOFT_CIB_NET, code);
        return false;
    }
    return true;
}

void EndSync(ProtectWorker& w) {
    DWORD ended = EndCib(w, false, false);
    if (ended != 0) {
        LogLine(u"tCIB: End Sync Failed");
        SetCibDbState(w, ZQSDB_STATECIB_ACT, KVWERR_END_CIB_COMPLETE, ended, ZQSDB_STATEMAN_CIB);
    } else {
        LogDetailLine(kLogProgress, u"tCIB: End Sync");
        SetCibDbState(w, ZQSDB_STATECIB_ACT, 0, 0, ZQSDB_STATEMAN_CIB);
    }
    w.lastSyncEnd = Now();
}

void RunSyncStep(ProtectWorker& w) {
    ServiceGlobals& g = Globals();
    if (w.disk >= g.toc.DiskCount || w.disk >= KV_TOC_MAX_DISKS) {
        EndSync(w);
        return;
    }
    const TocDisk& disk = CurrentDisk(w);
    if (disk.Selected == 0) {
        LogDetailLine(kLogProgress, u"tCIB: Disk_%u: Skip", w.disk);
        ++w.disk;
        w.volume = 0;
        return;
    }
    if (w.volume >= disk.VolumeCount || w.volume >= KV_TOC_MAX_VOLUMES) {
        ++w.disk;
        w.volume = 0;
        return;
    }
    const TocVolume& volume = CurrentVolume(w);
    if (IsBootRecordEntry(volume) || volume.VssSnap[0] == 0) {
        LogDetailLine(kLogProgress, u"tCIB: Vol_%u_%u: %s", w.disk, w.volume,
                      IsBootRecordEntry(volume) ? u"Skip" : u"SkipNonVSS");
        NextVolume(w);
        return;
    }
    if (!w.stream.open && !OpenSyncVolume(w)) {
        return;
    }
    if (w.block >= volume.Blocks64K) {
        DropReadAhead(w.readAhead);  // the reader is done with the source
        CloseAndClear(w.source);
        LogDetailLine(kLogProgress, u"tCIB: Vol_%u_%u: %c: Blocks: %I64u OK", w.disk, w.volume,
                      Letter(w), w.volumeBlocksSent);
        DWORD closed = CloseImageStream(w.stream, g.transferKey);
        if (closed != ZQNET_SUCCESS) {
            LogLine(u"tCIB: NetClose_%u_%u_%I64u: %c: %s", w.disk, w.volume, w.block, Letter(w),
                    NetCodeName(closed).c_str());
            FailSync(w, KVWERR_SOFT_CIB_NET, closed);
            return;
        }
        NextVolume(w);
        return;
    }
    BlockPipeline* pipeline = ReadAheadPipeline(w.readAhead, w.config.compress);
    if (pipeline == nullptr) {
        LogLine(u"tCIB: Compress_%u_%u_%I64u: %c: %d", w.disk, w.volume, w.block, Letter(w),
                Z_MEM_ERROR);
        FailSync(w, KVWERR_SOFT_CIB_MEM, static_cast<DWORD>(Z_MEM_ERROR));
        return;
    }
    PlaceReadAhead(w.readAhead, w.disk, w.volume, w.block);
    StartSyncReadAhead(w, *pipeline);
    const PipelineSlot* slot = pipeline->TakeOldest();
    if (slot == nullptr) {
        w.block = volume.Blocks64K;  // the next wake ends the volume
        return;
    }
    const BlockRead read = w.readAhead.reads[slot->index];
    if (!ReportSyncRead(w, read)) {
        return;  // failed (the read-ahead is gone), or the next wake ends the volume
    }
    if (slot->result != Z_OK) {
        LogLine(u"tCIB: Compress_%u_%u_%I64u: %c: %d", w.disk, w.volume, w.block, Letter(w),
                slot->result);
        FailSync(w, KVWERR_SOFT_CIB_MEM, static_cast<DWORD>(slot->result));
        return;
    }
    DWORD sent = SendImageBlock(w.stream, w.block, slot->compressedBytes, slot->compressed);
    if (sent != ZQNET_SUCCESS) {
        LogLine(u"tCIB: NetWrite_%u_%u_%I64u: %c: %s", w.disk, w.volume, w.block, Letter(w),
                NetCodeName(sent).c_str());
        FailSync(w, KVWERR_SOFT_CIB_NET, sent);
        return;
    }
    pipeline->ReleaseOldest();
    ++w.volumeBlocksSent;
    ++w.block;
}

// Closes what protection still holds and tells the server it ended: "cibfl".
DWORD EndProtectionHeld(ProtectWorker& w) {
    DWORD code = 0;
    if (CloseSourceAndStream(w, false) != 0) {
        code = ReleaseLogged(kReleaseSyncFailed, u"tCIB: End_Int_releasesnap");
    }
    DWORD sent = LiveCommand(w.config, u"cibfl");
    if (sent != ZQNET_SUCCESS) {
        LogLine(u"tCIB: End_cibfl - %s", NetCodeName(sent).c_str());
        code = sent;
    }
    return code;
}

// Reads the config row into tCIB's copy, logging each option value that cannot
// work (*badOptions names them); when the row cannot be read, protection ends
// with 103 and "cibfl", and the result is false.
bool ReadProtectionConfig(ProtectWorker& worker, UINT32* badOptions) {
    ServiceGlobals& g = Globals();
    DWORD read = ReadCheckedConfig(g.db, &worker.config, u"tCIB: GetConfig", badOptions);
    if (read == ZQSDB_SUCCESS) {
        return true;
    }
    LogLine(u"tCIB: GetConfig - %s", StateDbCodeName(read).c_str());
    LogDatabaseDamage(u"tCIB: GetConfig");
    EndProtectionHeld(worker);
    SetCibDbState(worker, ZQSDB_STATECIB_ERROR, KVWERR_INIT_CIB, read, ZQSDB_STATEMAN_NO);
    return false;
}

}  // namespace

bool ResumeProtection(ProtectWorker& worker) {
    // A value that cannot work is logged; protection that was started goes on
    // (its start refused such values), with the default in place of a bad
    // one: what the row makes of an interval ('abc' reads as 0) would save the
    // maps at every wake and run the syncs back to back, a pace of -1 would
    // never let a sync take its next block, a level outside zlib's would fail
    // every sync.
    UINT32 badOptions = 0;
    if (!ReadProtectionConfig(worker, &badOptions)) {
        return false;
    }
    if ((badOptions & kOptionSyncInt) != 0) {
        worker.config.syncint = kDefaultSyncIntMinutes;
    }
    if ((badOptions & kOptionMapSaveInt) != 0) {
        worker.config.mapsaveint = kDefaultMapSaveIntSeconds;
    }
    if ((badOptions & kOptionSyncDelay) != 0) {
        worker.config.syncdelay = kDefaultSyncDelayMs;
    }
    if ((badOptions & kOptionCompress) != 0) {
        worker.config.compress = kDefaultCompressLevel;
    }
    return true;
}

void EndProtectionWithoutMaps(ProtectWorker& worker) {
    LogLine(u"tCIB: Resume_NoDiskMap - %s/%s", ManagerStateName(worker.state.state).c_str(),
            CibStateName(worker.cib.state).c_str());
    ZQSDB_getconfig(Globals().db, &worker.config);  // the server to tell
    EndProtectionHeld(worker);
    SetCibDbState(worker, ZQSDB_STATECIB_ERROR, KVWERR_INIT_CIB_DISKMAP, KVWERR_INIT_CIB_DISKMAP,
                  ZQSDB_STATEMAN_NO);
}

void StartProtection(ProtectWorker& worker) {
    ServiceGlobals& g = Globals();
    // The values as the row holds them: the backup's start refused those that
    // cannot work.
    UINT32 badOptions = 0;
    if (!ReadProtectionConfig(worker, &badOptions)) {
        return;
    }
    ZQSDB_getstate(g.db, &worker.state, &worker.bsi, &worker.cib);
    // The maps are saved before the rows say that protection is active: a power
    // cut from then on leaves map files the next start reads back (as unclean),
    // never the empty ones the backup created. A failed save is recorded as a
    // periodic one is.
    const DWORD saved = SaveDiskMap();
    SetCibDbState(worker, ZQSDB_STATECIB_ACT, saved != 0 ? KVWERR_SOFT_CIB_SAVEMAP : 0, saved,
                  ZQSDB_STATEMAN_CIB);
    worker.lastMapSave = worker.lastSyncEnd = Now();
}

void RunProtectionWork(ProtectWorker& w) {
    const ULONGLONG now = Now();
    if (now - w.lastMapSave >= w.config.mapsaveint) {
        w.lastMapSave = now;
        WriteUnwrittenFullSyncs(u"tCIB");
        DWORD saved = SaveDiskMap();
        if (saved != 0) {
            // Soft: recorded in the row, the state and a running sync go on.
            // The row's code lasts only until the next sync's start or end, so
            // every failed save is logged as well (the event log mirrors it):
            // a map that keeps failing to save stays visible.
            LogLine(u"tCIB: MapSave - KVWERR_SOFT_CIB_SAVEMAP %s", FilterCodeName(saved).c_str());
            w.cib.errcode1 = KVWERR_SOFT_CIB_SAVEMAP;
            w.cib.errcode2 = static_cast<INT32>(saved);
            ZQSDB_setcib(Globals().db, &w.cib);
        }
    }
    if (w.cib.state == ZQSDB_STATECIB_ACT &&
        now - w.lastSyncEnd >= static_cast<ULONGLONG>(w.config.syncint) * 60) {
        if (WinservValuePresent(KVW_CIB_PAUSE)) {
            w.lastSyncEnd = now;
        } else {
            LogDetailLine(kLogProgress, u"tCIB: Start Sync");
            w.prePost = false;
            if (StartCibSync(w) != 0) {
                w.lastSyncEnd = Now();
            } else {
                w.disk = w.volume = 0;
                w.block = 0;
            }
        }
    }
    if (w.cib.state == ZQSDB_STATECIB_INPROG) {
        RunSyncStep(w);
    }
}

void CancelProtection(ProtectWorker& w) {
    LogLine(u"tCIB: Cancel Start");
    const bool syncing = w.cib.state == ZQSDB_STATECIB_INPROG;
    w.cib.state = ZQSDB_STATECIB_CANCEL;
    ZQSDB_setcib(Globals().db, &w.cib);
    DWORD code = syncing ? EndCib(w, true, true) : EndProtectionHeld(w);
    if (code != 0) {
        SetCibDbState(w, ZQSDB_STATECIB_ERROR, KVWERR_END_CIB_CANCEL, code, ZQSDB_STATEMAN_NO);
    } else {
        SetCibDbState(w, ZQSDB_STATECIB_COMPLETED, 0, 0, ZQSDB_STATEMAN_NO);
    }
    LogLine(u"tCIB: Cancel OK");
}

void BreakSyncForExit(ProtectWorker& w) {
    EndCib(w, false, true);
}

}  // namespace kvws
