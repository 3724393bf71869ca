// The start-up checks of the service, between the globals and the threads: a
// recovered disk, the end notices to the server, an interrupted backup, changed
// disks, the client name, and an active protection's change maps.
#include "startup_checks.h"

#include "disk_map.h"
#include "error_names.h"
#include "recovered_disk.h"
#include "service_globals.h"
#include "service_log.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>
#include <win32/windows.h>

namespace kvws {

namespace {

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
    g.cib.state = ZQSDB_STATECIB_ERROR;
    g.cib.errcode1 = errcode1;
    g.cib.errcode2 = static_cast<INT32>(errcode2);
    ZQSDB_setstaterows(g.db, &g.state, nullptr, &g.cib);
    SendEndNotice(u"cibfl");
}

}  // namespace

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
    g.bsi.state = ZQSDB_STATEBSI_ERROR;
    g.bsi.errcode1 = KVWERR_INIT_BSI_INTERRUPT;
    g.bsi.errcode2 = KVWERR_INIT_BSI_INTERRUPT;
    SendEndNotice(u"bsifl");
    ZQSDB_setstaterows(g.db, &g.state, &g.bsi, nullptr);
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
    // The maps read back are saved at once, without the clean flag, before the
    // rows say that protection is active: from here on any end of the machine
    // but an orderly shut-down is found unclean at the next start, not taken
    // for the clean end of the last shut-down. A failed save is recorded as a
    // periodic one is.
    const DWORD saved = SaveDiskMap();
    g.state.state = ZQSDB_STATEMAN_CIB;
    g.cib.state = ZQSDB_STATECIB_ACT;
    g.cib.errcode1 = saved != 0 ? KVWERR_SOFT_CIB_SAVEMAP : 0;
    g.cib.errcode2 = static_cast<INT32>(saved);
    ZQSDB_setstaterows(g.db, &g.state, nullptr, &g.cib);
    g.mapsSetUpAtStartup = true;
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

}  // namespace kvws
