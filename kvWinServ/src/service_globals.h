// The running service's one set of globals, shared by all its threads. Every
// handle uses one none value (INVALID_HANDLE_VALUE); whatever closes a handle
// sets it back to none, so that a second stop closes nothing twice.
#pragma once

#include <kv/win_types.h>
#include <kvDiskProbe.h>
#include <kvShadow.h>
#include <kvStateDb.h>

#include <string>

namespace kvws {

constexpr size_t kPathChars = 512;

// The events of the worker threads, unnamed and auto-reset. The first event of
// each thread carries its start confirmation and its exit request.
enum BackupEvent : size_t {
    kBackupExit = 0,  // exit request and start confirmation
    kBackupStatic,    // start of a one-time backup
    kBackupProtect,   // start of a protection backup
    kBackupCancel,
    kBackupExitAck,
    kBackupEventCount
};
enum ProtectEvent : size_t {
    kProtectExit = 0,  // exit request and start confirmation
    kProtectStart,     // tBSI's protection backup ended: protection starts
    kProtectCancel,
    kProtectExitAck,
    kProtectEventCount
};

enum WorkerThread : size_t { kBackupThread = 0, kProtectThread, kRequestThread, kWorkerCount };

struct ThreadEvents {
    // One start confirmation per worker, apart from the worker's own events, so
    // that a worker's wait can never take its own confirmation.
    HANDLE started[kWorkerCount];
    HANDLE request;  // tEVT: start confirmation, exit request and exit acknowledgement
    HANDLE backup[kBackupEventCount];
    HANDLE protect[kProtectEventCount];
};

struct ThreadHandles {
    HANDLE backup;   // tBSI
    HANDLE protect;  // tCIB
    HANDLE request;  // tEVT
};

struct ServiceGlobals {
    WCHAR dataFolder[kPathChars];
    WCHAR logPath[kPathChars];
    WCHAR oldLogPath[kPathChars];
    HANDLE eventLog;
    bool mirror;

    ZQSDB_DBHANDLE db;
    DbConfigRow config;
    DbStateRow state;
    DbBsiRow bsi;
    DbCibRow cib;

    DWORD logLevel;
    bool snapDebug;  // KVW_DBG_VSSXML present
    DWORD snapMode;  // KVW_DBG_VSSMODE

    TocDataStruct toc;
    HANDLE mapFiles[KV_TOC_MAX_DISKS][KV_TOC_MAX_VOLUMES];

    WCHAR keyPath[kPathChars];
    const WCHAR* transferKey;  // keyPath, or null when data travel unencrypted
    WCHAR preScript[kPathChars];
    WCHAR postScript[kPathChars];
    WCHAR snapXml[kPathChars];  // empty unless KVW_DBG_VSSXML is present

    VSSparams vss;
    bool noAsrBcd;
    HANDLE snapshotStop;  // snapshot_stop.h

    HANDLE requestEvents[ZQSDB_EVENT_COUNT];
    ThreadEvents events;
    ThreadHandles threads;

    bool restart;  // started by the failure action ("restart")
    // The start-up set-up of the change maps succeeded for every protected
    // volume: the only case in which tCIB resumes an active protection.
    bool mapsSetUpAtStartup;
    // Volumes owed a full sync whose debt is not yet written to table winserv
    // (full_sync.h): bit n for drive letter 'A' + n.
    UINT32 unwrittenFullSyncs;
};

// The one instance (static storage: the table of contents alone is 448 KiB).
ServiceGlobals& Globals();

// Sets every handle to none and every field to its start value.
void ClearGlobals();

// "%s\%s" of the data folder and the file name.
std::u16string DataFile(const WCHAR* name);

// Closes the handle when it is not none and sets it to none.
void CloseAndClear(HANDLE& handle);

}  // namespace kvws
