/*
 * Drives the service's start and stop. ServiceStartup clears the globals, derives the log paths
 * from the data folder, rotates the log, routes the network link's lines into it and opens the
 * event-log source. InitGlobals then opens the database, reads configuration and state, and
 * creates the events, table of contents, key and script paths and snapshot parameters; every
 * failure after the database opens goes through FreeGlobals. The start-up checks then run in fixed
 * order before StartThreads. ServiceShutdown reverses this, but keeps whatever a worker still uses
 * when that worker outlived the stop.
 */
#include "service_startup.h"

#include "console_log.h"
#include "database_faults.h"
#include "error_names.h"
#include "option_checks.h"
#include "startup_checks.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_set.h"
#include "snapshot_stop.h"
#include "worker_lifetime.h"
#include "worker_threads.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>

#include <chrono>

namespace kvws {

namespace {

bool DataFileExists(const WCHAR* name) {
    // Any result other than success counts as missing.
    return ZQNET_fexist(DataFile(name).c_str()) == ZQNET_SUCCESS;
}

void CopyDataFile(WCHAR (&out)[kPathChars], const WCHAR* name) {
    KvWcsCopy(out, kPathChars, DataFile(name).c_str());
}

// The network link's lines: what the SSH client said of a session, and why a
// session failed.
void LogNetLinkLine(const WCHAR* line) {
    LogLine(u"NET: %s", line);
}

}  // namespace

void ReadDebugSettings() {
    ServiceGlobals& g = Globals();
    g.logLevel = 0;
    g.snapDebug = false;
    g.snapMode = 0;
    // Only the exact texts "1" and "2" count. "3", "01" or an empty value give 0.
    auto levelOf = [](const WCHAR* text) -> DWORD {
        if (KvWcsCmp(text, u"1") == 0) {
            return 1;
        }
        return KvWcsCmp(text, u"2") == 0 ? 2 : 0;
    };
    WCHAR value[ZQSDB_TEXT_CHARS];
    // An absent value leaves the setting at 0.
    if (ZQSDB_getprivate(g.db, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, value) == ZQSDB_SUCCESS) {
        g.logLevel = levelOf(value);
    }
    // Only presence matters; no buffer is passed, so the value is not read.
    g.snapDebug =
        ZQSDB_getprivate(g.db, ZQSDB_TABLE_WINSERV, KVW_DBG_VSSXML, nullptr) == ZQSDB_SUCCESS;
    if (ZQSDB_getprivate(g.db, ZQSDB_TABLE_WINSERV, KVW_DBG_VSSMODE, value) == ZQSDB_SUCCESS) {
        g.snapMode = levelOf(value);
    }
    SetLogLevel(g.logLevel);
    if (g.logLevel != 0) {
        LogLine(u"DEBUG: KVW_DEBUG_OUT: %u", g.logLevel);
    }
    if (g.snapDebug) {
        LogLine(u"DEBUG: KVW_DEBUG_VSSXML");
    }
    if (g.snapMode != 0) {
        LogLine(u"DEBUG: KVW_DEBUG_VSSMODE: %u", g.snapMode);
    }
}

DWORD InitGlobals() {
    ServiceGlobals& g = Globals();
    // The mirror is switched by the presence of allow.winevt. ServiceStartup already opened
    // g.eventLog or left it none, so the mirror gets a usable handle or writes nothing.
    g.mirror = DataFileExists(u"allow.winevt");
    SetLogMirror(g.mirror, g.eventLog);

    // Checked before the open, because the file exists after a successful open. A file missing
    // beforehand is reported as a newly created database.
    const bool missing = DatabaseFileMissing();
    DWORD result = ZQSDB_openDB(DataFile(ZQSDB_DB_FILE_NAME).c_str(), &g.db);
    if (result != ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_OpenDB - %s", StateDbCodeName(result).c_str());
        LogDatabaseDamage(u"INIT: InitGlobals_OpenDB");
        // Nothing needs releasing yet, so there is no FreeGlobals here.
        return result;
    }
    if (missing) {
        ReportDatabaseCreated();
    }
    ReadDebugSettings();
    bool optionsWork = true;  // a backup start refuses what does not work
    if ((result = ReadCheckedConfig(g.db, &g.config, u"INIT: InitGlobals", &optionsWork)) !=
        ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_GetConfig - %s", StateDbCodeName(result).c_str());
        LogDatabaseDamage(u"INIT: InitGlobals_GetConfig");
        FreeGlobals();
        return result;
    }
    if ((result = ZQSDB_getstate(g.db, &g.state, &g.bsi, &g.cib)) != ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_GetState - %s", StateDbCodeName(result).c_str());
        LogDatabaseDamage(u"INIT: InitGlobals_GetState");
        FreeGlobals();
        return result;
    }
    if ((result = CreateThreadEvents()) != KVWERR_SUCCESS) {
        LogLine(u"INIT: InitGlobals_ThreadEvt - %s", ServiceCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    CreateSnapshotStop();
    if ((result = ZQSDB_CreateEvents(g.requestEvents)) != ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_CreateEvents - %s", StateDbCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    for (auto& disk : g.mapFiles) {
        for (HANDLE& file : disk) {
            file = INVALID_HANDLE_VALUE;
        }
    }
    g.toc = TocDataStruct{};
    // The table is reset first, so a failed generation leaves no stale entries.
    if ((result = ZQPRB_GenerateTocDataStructure(&g.toc, 1)) != ZQPRB_SUCCESS) {
        LogLine(u"INIT: GetTOCStruct - %s", ProbeCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    CopyDataFile(g.keyPath, u"kvWinServ.ppk");
    // The key path is always built; crypt 0 makes transferKey null, which means data travel
    // unencrypted.
    g.transferKey = g.keyPath;
    if (g.config.crypt == 0) {
        g.transferKey = nullptr;
        LogLine(u"INIT: NonEncryptMode");
    }
    g.snapXml[0] = 0;
    if (g.snapDebug) {
        CopyDataFile(g.snapXml, u"snap.xml");
    }
    CopyDataFile(g.preScript, u"presync.cmd");
    CopyDataFile(g.postScript, u"postsync.cmd");
    // The Windows version check runs before the snapshot parameters are initialised.
    if ((result = ZQVSS_checkwin()) != ZQVSS_SUCCESS) {
        LogLine(u"INIT: VSSWinVer - %s", ShadowCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    ZQVSS_initVSSparams(&g.vss, 1);
    g.noAsrBcd = DataFileExists(u"block.asrbcd");
    if (g.noAsrBcd) {
        LogLine(u"INIT: VSS ASR BCD Excluded");
    }
    LogLine(u"INIT: Config: %s@%s Disk: %s", g.config.client, g.config.server, g.config.disk);
    LogLine(u"INIT: State: %s/%s/%s", ManagerStateName(g.state.state).c_str(),
            BsiStateName(g.bsi.state).c_str(), CibStateName(g.cib.state).c_str());
    // 0 is success. The failure codes come from several libraries (database, service, probe,
    // shadow), so callers only test for non-zero.
    return 0;
}

namespace {

// True while a worker the stop gave up on still runs: what it uses (the
// database, the events, the parameter block, the log's event-log handle) stays
// open for it, and the process's exit waits for it (worker_threads.cpp).
bool WorkerOutlivedTheStop() {
    // A zero timeout makes this a poll: true while any worker still runs.
    return !WaitForWorkersToReturn(std::chrono::milliseconds(0));
}

// The database, the request and thread events and the snapshot stop, unless a
// worker still runs.
void CloseWorkerResources() {
    ServiceGlobals& g = Globals();
    // When a worker still runs, everything stays open for it, the snapshot parameters included.
    if (WorkerOutlivedTheStop()) {
        return;
    }
    ZQVSS_uninitVSSparams(&g.vss);
    // ClearGlobals left db null, so a stop without a start-up closes nothing here.
    if (g.db != nullptr) {
        ZQSDB_closeDB(&g.db);
        g.db = nullptr;
    }
    for (HANDLE& event : g.requestEvents) {
        // Both none and 0 are skipped, and each entry is set to none, so a second call does
        // nothing.
        if (event != INVALID_HANDLE_VALUE && event != nullptr) {
            ZQSDB_DestroyEvent(&event);
        }
        event = INVALID_HANDLE_VALUE;
    }
    CloseThreadEvents();
    CloseSnapshotStop();
}

}  // namespace

void FreeGlobals() {
    // Held snapshots are released before the events and database they may depend on are closed.
    ReleaseHeldSnapshots();
    CloseWorkerResources();
}

void ServiceStartup(bool restart) {
    ServiceGlobals& g = Globals();
    // The restart flag is set after the clear, which would otherwise wipe it.
    ClearGlobals();
    g.restart = restart;
    InstallSystemLogHooks();
    ZQNET_getappdata(u"Korvane", g.dataFolder);
    CopyDataFile(g.logPath, kLogFileName);
    CopyDataFile(g.oldLogPath, kOldLogFileName);
    SetLogPaths(g.logPath, g.oldLogPath);
    // Rotation needs the paths set just above, and it writes the header into the new log.
    RotateLog();
    ZQNET_SetLogWriter(&LogNetLinkLine);
    // If the open fails, the handle stays none and the mirror writes nothing.
    if (ZQNET_WinEvtOpen(ZQNET_EVENT_SOURCE, &g.eventLog) != ZQNET_SUCCESS) {
        g.eventLog = INVALID_HANDLE_VALUE;
    }

    // InitGlobals has logged the failure; no checks run and no threads start.
    if (InitGlobals() != 0) {
        return;
    }
    // The checks run in this order before any worker exists, so none of them shares the globals
    // with a thread.
    CheckRecoveredDisk();
    SendEndNotices();
    CheckInterruptedBackup();
    CheckDiskChange();
    CheckClientName();
    ResumeActiveProtection();
    StartThreads();
}

void ServiceShutdown(bool systemShutdown, const std::function<void()>& stillStopping) {
    ServiceGlobals& g = Globals();
    // stillStopping is passed on, so the manager gets a progress report about every second.
    StopAllThreads(systemShutdown, stillStopping);
    // The helper of a snapshot set still held goes in any case: it holds the
    // volumes' writes.
    ReleaseHeldSnapshots();
    CloseWorkerResources();
    LogLine(systemShutdown ? u"KVWINSERVE_END" : u"KVWINSERVE_MANUAL_END");
    // Polled again after the end line. A worker still running keeps logging, so the log writer and
    // event log stay open for it.
    if (WorkerOutlivedTheStop()) {
        return;  // it still logs, and its network calls log through the writer
    }
    // The network writer and the mirror are switched off before the event-log handle closes, so no
    // line goes to a closed handle.
    ZQNET_SetLogWriter(nullptr);
    SetLogMirror(false, INVALID_HANDLE_VALUE);
    if (g.eventLog != INVALID_HANDLE_VALUE) {
        ZQNET_WinEvtClose(&g.eventLog);
        g.eventLog = INVALID_HANDLE_VALUE;
    }
}

}  // namespace kvws
