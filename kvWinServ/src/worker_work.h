// The work of the two streaming workers, called by their thread frames
// (backup_thread.cpp, protect_thread.cpp). The frames own the waits, the exit
// handling and the thread flags in the rows; what a wake means for a backup or a
// sync is decided here (backup_*.cpp, protect_*.cpp).
#pragma once

#include "image_stream.h"
#include "read_ahead.h"

#include <kv/win_types.h>
#include <kvStateDb.h>

namespace kvws {

// tBSI's own copies of the rows; bsi is the one it writes.
struct BackupWorker {
    DbStateRow state;
    DbBsiRow bsi;
    DbCibRow cib;
    DbConfigRow config;
    bool protect;  // the running backup is a protection backup
    bool prePost;  // the snapshot step ran the pre/post scripts

    // Position of the stream: disk, volume within the disk, block within the volume.
    UINT32 disk;
    UINT32 volume;
    UINT64 block;
    ULONGLONG startTime;  // seconds since 1601
    UINT64 totalSectors;  // 512-byte units to send
    UINT64 doneSectors;
    UINT64 blocksSent;         // runs on across volumes
    UINT64 streamStartBlocks;  // blocksSent when the current stream opened
    // The volume's tries since its stream first broke: each break sends the
    // volume again from its first block in a new stream, and each failed
    // re-open after a break counts too, until the tries run out.
    UINT32 volumeTries;
    UINT64 volumeStartSectors;             // doneSectors when the current volume began
    HANDLE source = INVALID_HANDLE_VALUE;  // snapshot device or drive of the volume
    ImageStream stream;
    // Last, so that it goes first: its reader thread uses the disk, volume and
    // source above.
    ReadAhead readAhead;  // the blocks read and compressed ahead of `block`
};

// tCIB's own copies of the rows; cib is the one it writes.
struct ProtectWorker {
    DbStateRow state;
    DbBsiRow bsi;
    DbCibRow cib;
    DbConfigRow config;
    ULONGLONG lastMapSave;  // seconds since 1601
    ULONGLONG lastSyncEnd;  // seconds since 1601
    bool prePost;

    UINT32 disk;
    UINT32 volume;
    UINT64 block;
    UINT64 volumeBlocksSent;               // for the log only
    bool pastMapLogged;                    // a block past the change map was logged in this volume
    HANDLE source = INVALID_HANDLE_VALUE;  // snapshot device of the volume
    ImageStream stream;
    // Last, so that it goes first: its reader thread uses the fields above.
    ReadAhead readAhead;  // the changed blocks read and compressed ahead of `block`
};

// Writes the bsi fields and the manager state; a failed write is logged
// "tBSI: ErrSetDB - ...".
void SetBsiDbState(BackupWorker& worker, DWORD bsiState, DWORD errcode1, DWORD errcode2,
                   DWORD managerState);
// The same for the cib row ("tCIB: ErrSetDB - ...").
void SetCibDbState(ProtectWorker& worker, DWORD cibState, DWORD errcode1, DWORD errcode2,
                   DWORD managerState);

// tBSI, with no backup in progress: a one-time (protect false) or protection
// backup was requested.
void StartBackup(BackupWorker& worker, bool protect);
// tBSI, backup in progress: one step (one 64 KB block) on a wake or time-out.
void RunBackupStep(BackupWorker& worker);
// tBSI, backup in progress: the cancel request.
void CancelBackup(BackupWorker& worker);
// tBSI, backup in progress: the exit request; winds the backup up before the
// frame writes the bsi row as ended by the stop (140).
void BreakBackupForExit(BackupWorker& worker);

// tCIB at its start, when protection was active or a sync in progress: reads
// the config row (a failure ends protection with 103); false when it failed.
// A sync or map-save interval that cannot work is logged and its default used.
bool ResumeProtection(ProtectWorker& worker);
// tCIB at its start, when the rows say protection is active but the service's
// start-up did not set the change maps up (the rows say another manager, or the
// set-up failed and its end could not be written): protection cannot go on
// from maps the filter never read, so it ends with 106 and "cibfl".
void EndProtectionWithoutMaps(ProtectWorker& worker);
// tCIB, no protection active: tBSI's protection backup ended.
void StartProtection(ProtectWorker& worker);
// tCIB, protection active or a sync running: map saves and syncs when due.
void RunProtectionWork(ProtectWorker& worker);
// tCIB, protection active or a sync running: the cancel request.
void CancelProtection(ProtectWorker& worker);
// tCIB, sync running: the exit request; ends the sync before the frame writes
// the cib state 1.
void BreakSyncForExit(ProtectWorker& worker);

}  // namespace kvws
