#include "service_startup.h"

#include "console_log.h"
#include "error_names.h"
#include "recovered_disk.h"
#include "service_globals.h"
#include "service_log.h"
#include "worker_threads.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>

namespace kvws {

namespace {

bool DataFileExists(const WCHAR* name) {
    return ZQNET_fexist(DataFile(name).c_str()) == ZQNET_SUCCESS;
}

void CopyDataFile(WCHAR (&out)[kPathChars], const WCHAR* name) {
    KvWcsCopy(out, kPathChars, DataFile(name).c_str());
}

// An end notice or other live command to the server; a failure is logged
// "INIT: End_<word> - <name>" and start-up goes on.
void SendEndNotice(const WCHAR* word) {
    ServiceGlobals& g = Globals();
    DWORD sent = ZQNET_net_livecmd(g.keyPath, g.config.server, g.config.client, g.config.cid, word);
    if (sent != ZQNET_SUCCESS) {
        LogLine(u"INIT: End_%s - %s", word, NetCodeName(sent).c_str());
    }
}

// Ends an active protection at start-up: manager 0, cib row 5 with the codes,
// "cibfl" to the server.
void EndProtectionAtStartup(DWORD errcode1, DWORD errcode2) {
    ServiceGlobals& g = Globals();
    g.state.state = ZQSDB_STATEMAN_NO;
    ZQSDB_setstate(g.db, &g.state);
    g.cib.state = ZQSDB_STATECIB_ERROR;
    g.cib.errcode1 = errcode1;
    g.cib.errcode2 = static_cast<INT32>(errcode2);
    ZQSDB_setcib(g.db, &g.cib);
    SendEndNotice(u"cibfl");
}

void CheckRecoveredDisk() {
    ServiceGlobals& g = Globals();
    LogLine(u"INIT: GetRecoveredDiskState");
    if (GetRecoveredDiskState() != KVWERR_INIT_CIB_RECDISK) {
        return;
    }
    if (ZQSDB_resetstate(g.db, 0) != ZQSDB_SUCCESS) {
        LogLine(u"INIT: GetRecoveredDiskState_ERR_Reset");
    }
    if (ZQSDB_getstate(g.db, &g.state, &g.bsi, &g.cib) != ZQSDB_SUCCESS) {
        LogLine(u"INIT: GetRecoveredDiskState_ERR_Refresh");
    }
    g.state.recovered = 1;
    ZQSDB_setstate(g.db, &g.state);
    ResetRecoveredDisk();
}

void SendEndNotices() {
    ServiceGlobals& g = Globals();
    if (g.cib.state > ZQSDB_STATECIB_INPROG) {
        SendEndNotice(u"cibfl");
    } else if (g.bsi.state == ZQSDB_STATEBSI_CANCEL || g.bsi.state == ZQSDB_STATEBSI_ERROR ||
               g.bsi.bsitype == ZQSDB_STATEBSITYPE_CANCEL) {
        SendEndNotice(u"bsifl");
    }
}

void CheckInterruptedBackup() {
    ServiceGlobals& g = Globals();
    if (g.state.state != ZQSDB_STATEMAN_BSI) {
        return;
    }
    LogLine(u"INIT: BSI_INTERRUPTED");
    g.state.state = ZQSDB_STATEMAN_NO;
    ZQSDB_setstate(g.db, &g.state);
    g.bsi.state = ZQSDB_STATEBSI_ERROR;
    g.bsi.errcode1 = KVWERR_INIT_BSI_INTERRUPT;
    g.bsi.errcode2 = KVWERR_INIT_BSI_INTERRUPT;
    SendEndNotice(u"bsifl");
    ZQSDB_setbsi(g.db, &g.bsi);
}

void CheckDiskChange() {
    ServiceGlobals& g = Globals();
    LogLine(u"INIT: GetPhysicalDiskChange");
    DWORD changed = GetPhysicalDiskChange();
    if (changed == 0) {
        return;
    }
    g.state.phydiskchg = 1;
    if (g.state.state == ZQSDB_STATEMAN_CIB) {
        EndProtectionAtStartup(KVWERR_INIT_CIB_PHYDISK, changed);
        LogLine(u"INIT: CIB_ACTIVE_INIT_FAIL GetPhysicalDiskChange");
    }
    ZQSDB_setstate(g.db, &g.state);
}

void CheckClientName() {
    ServiceGlobals& g = Globals();
    if (ZQSDB_bugfix_LC(g.db) != 0 && g.state.state == ZQSDB_STATEMAN_CIB) {
        EndProtectionAtStartup(KVWERR_INIT_CIB_BFLC, KVWERR_INIT_CIB_BFLC);
        LogLine(u"INIT: BugfixLC_CIB_Fail");
    }
}

void ResumeActiveProtection() {
    ServiceGlobals& g = Globals();
    if (g.state.state != ZQSDB_STATEMAN_CIB ||
        (g.cib.state != ZQSDB_STATECIB_ACT && g.cib.state != ZQSDB_STATECIB_INPROG)) {
        return;
    }
    LogLine(u"INIT: MarkTocSelected");
    ZQPRB_MarkTocSelected(&g.toc, g.config.disk);
    LogLine(u"INIT: SetupDiskMap");
    g.state.ungrace = 0;
    bool unclean = false;
    DWORD setUp = SetupDiskMapAtStartup(&unclean);
    if (unclean && !g.restart) {
        g.state.ungrace = 1;
        LogLine(u"INIT: SetupDiskMap Ungraceful");
    }
    if (setUp != 0) {
        EndProtectionAtStartup(KVWERR_INIT_CIB_DISKMAP, setUp);
        LogLine(u"INIT: CIB_ACTIVE_INIT_FAIL SetupDiskMap");
        return;
    }
    g.state.state = ZQSDB_STATEMAN_CIB;
    ZQSDB_setstate(g.db, &g.state);
    g.cib.state = ZQSDB_STATECIB_ACT;
    g.cib.errcode1 = 0;
    g.cib.errcode2 = 0;
    ZQSDB_setcib(g.db, &g.cib);
    LogLine(u"INIT: CIB_ACTIVE");
}

void StartThreads() {
    ServiceGlobals& g = Globals();
    LogLine(u"INIT: InitAllThreads");
    DWORD started = InitAllThreads();
    if (started == KVWERR_SUCCESS) {
        Sleep(1000);
        LogLine(u"KVWINSERVE_READY");
        return;
    }
    LogLine(u"INIT: InitAllThreads - %s", ServiceCodeName(started).c_str());
    StopAllThreads(true, nullptr);
    if (g.state.state == ZQSDB_STATEMAN_CIB) {
        EndProtectionAtStartup(KVWERR_INIT_CIB_THREAD, started);
        LogLine(u"INIT: CIB_ACTIVE_INIT_FAIL InitAllThreads");
    }
    FreeGlobals();
}

// Releases a snapshot set that is still held, so that the helper does not
// outlive the service with the volumes' writes held.
void ReleaseHeldSnapshots() {
    ServiceGlobals& g = Globals();
    UINT32 helper = g.vss.HelperProcess;
    if (helper != ZQVSS_NO_HANDLE) {
        ZQVSS_vss_stop(&g.vss);
    }
}

}  // namespace

void ReadDebugSettings() {
    ServiceGlobals& g = Globals();
    g.logLevel = 0;
    g.snapDebug = false;
    g.snapMode = 0;
    auto levelOf = [](const WCHAR* text) -> DWORD {
        if (KvWcsCmp(text, u"1") == 0) {
            return 1;
        }
        return KvWcsCmp(text, u"2") == 0 ? 2 : 0;
    };
    WCHAR value[ZQSDB_TEXT_CHARS];
    if (ZQSDB_getprivate(g.db, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, value) == ZQSDB_SUCCESS) {
        g.logLevel = levelOf(value);
    }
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
    g.mirror = DataFileExists(u"allow.winevt");
    SetLogMirror(g.mirror, g.eventLog);

    DWORD result = ZQSDB_openDB(DataFile(ZQSDB_DB_FILE_NAME).c_str(), &g.db);
    if (result != ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_OpenDB - %s", StateDbCodeName(result).c_str());
        return result;
    }
    ReadDebugSettings();
    if ((result = ZQSDB_getconfig(g.db, &g.config)) != ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_GetConfig - %s", StateDbCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    if ((result = ZQSDB_getstate(g.db, &g.state, &g.bsi, &g.cib)) != ZQSDB_SUCCESS) {
        LogLine(u"INIT: InitGlobals_GetState - %s", StateDbCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    if ((result = CreateThreadEvents()) != KVWERR_SUCCESS) {
        LogLine(u"INIT: InitGlobals_ThreadEvt - %s", ServiceCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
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
    if ((result = ZQPRB_GenerateTocDataStructure(&g.toc, 1)) != ZQPRB_SUCCESS) {
        LogLine(u"INIT: GetTOCStruct - %s", ProbeCodeName(result).c_str());
        FreeGlobals();
        return result;
    }
    CopyDataFile(g.keyPath, u"kvWinServ.ppk");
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
    return 0;
}

void FreeGlobals() {
    ServiceGlobals& g = Globals();
    ReleaseHeldSnapshots();
    ZQVSS_uninitVSSparams(&g.vss);
    if (g.db != nullptr) {
        ZQSDB_closeDB(&g.db);
        g.db = nullptr;
    }
    for (HANDLE& event : g.requestEvents) {
        if (event != INVALID_HANDLE_VALUE && event != nullptr) {
            ZQSDB_DestroyEvent(&event);
        }
        event = INVALID_HANDLE_VALUE;
    }
    CloseThreadEvents();
}

DWORD GetPhysicalDiskChange() {
    ServiceGlobals& g = Globals();
    std::u16string saved = DataFile(u"dsk.toc");
    if (ZQNET_fexist(saved.c_str()) != ZQNET_SUCCESS) {
        return 0;
    }
    std::u16string fresh = DataFile(u"new.toc");
    DWORD result = ZQPRB_GenerateTocFile(fresh.c_str(), &g.toc, 1);
    if (result != ZQPRB_SUCCESS) {
        LogLine(u"INIT: GetPhysicalDiskChange_SaveTOC - %s", ProbeCodeName(result).c_str());
        return result;
    }
    result = ZQPRB_TocCompare(saved.c_str(), fresh.c_str());
    DeleteFileW(fresh.c_str());
    if (result != 0) {
        LogLine(u"INIT: GetPhysicalDiskChange_Compare - %s", ProbeCodeName(result).c_str());
    }
    return result;
}

void ServiceStartup(bool restart) {
    ServiceGlobals& g = Globals();
    ClearGlobals();
    g.restart = restart;
    InstallSystemLogHooks();
    ZQNET_getappdata(u"Korvane", g.dataFolder);
    CopyDataFile(g.logPath, kLogFileName);
    CopyDataFile(g.oldLogPath, kOldLogFileName);
    SetLogPaths(g.logPath, g.oldLogPath);
    RotateLog();
    if (ZQNET_WinEvtOpen(ZQNET_EVENT_SOURCE, &g.eventLog) != ZQNET_SUCCESS) {
        g.eventLog = INVALID_HANDLE_VALUE;
    }

    if (InitGlobals() != 0) {
        return;
    }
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
    StopAllThreads(systemShutdown, stillStopping);
    ReleaseHeldSnapshots();
    ZQVSS_uninitVSSparams(&g.vss);
    if (g.db != nullptr) {
        ZQSDB_closeDB(&g.db);
        g.db = nullptr;
    }
    for (HANDLE& event : g.requestEvents) {
        if (event != INVALID_HANDLE_VALUE && event != nullptr) {
            ZQSDB_DestroyEvent(&event);
        }
        event = INVALID_HANDLE_VALUE;
    }
    CloseThreadEvents();
    LogLine(systemShutdown ? u"KVWINSERVE_END" : u"KVWINSERVE_MANUAL_END");
    SetLogMirror(false, INVALID_HANDLE_VALUE);
    if (g.eventLog != INVALID_HANDLE_VALUE) {
        ZQNET_WinEvtClose(&g.eventLog);
        g.eventLog = INVALID_HANDLE_VALUE;
    }
}

}  // namespace kvws
