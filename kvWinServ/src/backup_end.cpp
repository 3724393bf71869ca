// The end of a full backup: progress rows, failures, the wind-up and the hand-over
// to protection.
#include "backup_run.h"
#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
#include "shutdown_request.h"
#include "snapshot_set.h"
#include "stop_window.h"
#include "worker_calls.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>
#include <win32/wtext.h>

namespace kvws {

WCHAR CurrentLetter(const BackupWorker& w) {
    const ServiceGlobals& g = Globals();
    // Out-of-range indices give '-' rather than reading outside the table.
    if (w.disk >= KV_TOC_MAX_DISKS || w.volume >= KV_TOC_MAX_VOLUMES) {
        return u'-';
    }
    const WCHAR letter = g.toc.Disks[w.disk].Volumes[w.volume].DriveLetter;
    return letter != 0 ? letter : u'-';
}

void WriteBackupProgress(BackupWorker& w, bool alwaysLog) {
    ServiceGlobals& g = Globals();
    DWORD percent = 0;
    WCHAR elapsed[ZQSDB_TEXT_CHARS] = {};
    WCHAR remaining[ZQSDB_TEXT_CHARS] = {};
    // ZQSDB_progress derives the percent and the elapsed and remaining texts from the start time
    // and the total and done sector counts.
    ZQSDB_progress(w.startTime, w.totalSectors, w.doneSectors, &percent, elapsed, remaining, 0);
    LogDetailLine(alwaysLog ? kLogAlways : kLogProgress,
                  u"tBSI: Percent_%u_%u_%I64u: Tot: %I64u, Done: %I64u, Percent: %u, Elapsed: "
                  u"%s, ETA: %s",
                  w.disk, w.volume, w.block, w.totalSectors, w.doneSectors, percent, elapsed,
                  remaining);
    w.bsi.percent = percent;
    // The bytes field takes the done count in 512-byte sectors as it stands.
    w.bsi.bytes = w.doneSectors;
    KvWcsCopy(w.bsi.elapsed, ZQSDB_TEXT_CHARS, elapsed);
    KvWcsCopy(w.bsi.eta, ZQSDB_TEXT_CHARS, remaining);
    ZQSDB_setbsi(g.db, &w.bsi);
}

DWORD EndBsi(BackupWorker& w, bool failed) {
    ServiceGlobals& g = Globals();
    DWORD result = 0;
    // The read-ahead stops before the source is closed, since its readers use that handle.
    StopReadAhead(w.readAhead);
    CloseAndClear(w.source);
    if (failed) {
        // A failed or cancelled backup cuts its stream: an end block would tell
        // the server that the volume's image is whole, in place of the last
        // good one.
        CutImageStream(w.stream, g.transferKey);
    } else if (w.stream.open) {
        DWORD closed = CloseImageStream(w.stream, g.transferKey);
        if (closed != ZQNET_SUCCESS) {
            LogLine(u"tBSI: End_netclose - %s", NetCodeName(closed).c_str());
            result = closed;
        }
    }
    // Each failing step overwrites result, so the last failure among the close and the notice is
    // the one returned.
    if (failed) {
        DWORD sent = StopNoticeCommand(w.config, u"bsifl");
        if (sent != ZQNET_SUCCESS) {
            LogLine(u"tBSI: End_bsifl - %s", NetCodeName(sent).c_str());
            result = sent;
        }
    } else {
        if (w.prePost) {
            UploadPrePostFlag(w.config, u"tBSI");
        }
        DWORD sent = LiveCommand(w.config, u"bsien");
        if (sent != ZQNET_SUCCESS) {
            LogLine(u"tBSI: End_bsien - %s", NetCodeName(sent).c_str());
            result = sent;
        }
    }
    // One-time backups release as one-time. Protection backups tell the release whether the backup
    // failed or is done.
    const DWORD mode = !w.protect ? kReleaseOneTime
                       : failed   ? kReleaseProtectionFailed
                                  : kReleaseProtectionDone;
    DWORD secondary = 0;
    DWORD released = ReleaseSnap(&secondary, mode);
    // A release failure is returned in place of any earlier code.
    if (released != 0) {
        LogLine(u"tBSI: End_releasesnap");
        return released;
    }
    return result;
}

void FailBackup(BackupWorker& w, DWORD errcode1, DWORD errcode2) {
    SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, errcode1, errcode2, ZQSDB_STATEMAN_NO);
    // The error row is written first. The wind-up's code is not used, since the failure is already
    // recorded.
    EndBsi(w, true);
}

void FinishBackup(BackupWorker& w) {
    ServiceGlobals& g = Globals();
    DWORD ended = EndBsi(w, false);
    // A wind-up failure turns a finished backup into an error row with manager state NO.
    if (ended != 0) {
        LogLine(u"tBSI: End Failed");
        SetBsiDbState(w, ZQSDB_STATEBSI_ERROR, KVWERR_END_BSI_COMPLETE, ended, ZQSDB_STATEMAN_NO);
    } else {
        LogLine(u"tBSI: End OK");
        DWORD manager = ZQSDB_STATEMAN_NO;
        if (w.protect) {
            // The manager state becomes CIB only if the protection event was set. Otherwise it
            // stays NO, while the backup is still recorded as completed.
            if (SetEvent(g.events.protect[kProtectStart])) {
                LogLine(u"tBSI: CIB Signal OK");
                manager = ZQSDB_STATEMAN_CIB;
            } else {
                LogLine(u"tBSI: CIB Signal Failed");
            }
        }
        SetBsiDbState(w, ZQSDB_STATEBSI_COMPLETED, 0, 0, manager);
    }
    // Runs only after the final row is written.
    CheckShutdownRequest();
}

}  // namespace kvws
