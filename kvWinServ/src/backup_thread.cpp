// tBSI's frame: start confirmation, the wait on its five events, the exit.
#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
#include "worker_threads.h"
#include "worker_work.h"

#include <kv/service_codes.h>
#include <win32/windows.h>

namespace kvws {

DWORD WINAPI BackupThreadMain(LPVOID) {
    ServiceGlobals& g = Globals();
    // One tBSI per process. Never destroyed: a worker the stop gave up on may
    // still use it while the process exits.
    static BackupWorker& worker = *new BackupWorker;
    worker = BackupWorker{};
    if (ZQSDB_setthread(g.db, ZQSDB_ROW_BSI, 1) != ZQSDB_SUCCESS ||
        ZQSDB_getstate(g.db, &worker.state, &worker.bsi, &worker.cib) != ZQSDB_SUCCESS) {
        LogLine(u"tBSI: Init Failed");
        ZQSDB_setthread(g.db, ZQSDB_ROW_BSI, 0);
        return 1;
    }
    ConfirmBackupStart();
    LogLine(u"tBSI: Init OK");

    for (;;) {
        const bool inProgress = worker.bsi.state == ZQSDB_STATEBSI_INPROG;
        DWORD wake = WaitForMultipleObjects(kBackupEventCount, g.events.backup, FALSE,
                                            inProgress ? worker.config.syncdelay : INFINITE);
        if (wake == WAIT_OBJECT_0 + kBackupExit) {
            if (inProgress) {
                LogLine(u"tBSI: Exit Break Start");
                BreakBackupForExit(worker);
                SetBsiDbState(worker, ZQSDB_STATEBSI_ERROR, KVWERR_END_BSI_SHUTDOWN,
                              KVWERR_END_BSI_SHUTDOWN, ZQSDB_STATEMAN_NO);
                LogLine(u"tBSI: Exit Break OK");
            } else {
                LogLine(u"tBSI: Exit Signal");
            }
            break;
        }
        if (wake == WAIT_OBJECT_0 + kBackupStatic || wake == WAIT_OBJECT_0 + kBackupProtect) {
            if (inProgress) {
                RunBackupStep(worker);  // the backup goes on; the wake runs its next step
            } else {
                StartBackup(worker, wake == WAIT_OBJECT_0 + kBackupProtect);
            }
        } else if (wake == WAIT_OBJECT_0 + kBackupCancel) {
            if (inProgress) {
                CancelBackup(worker);
            }
        } else if (wake == WAIT_TIMEOUT) {
            if (inProgress) {
                RunBackupStep(worker);
            }
        } else if (wake == WAIT_FAILED) {
            Sleep(100);  // never spin on a broken wait
        }
    }
    ZQSDB_setthread(g.db, ZQSDB_ROW_BSI, 0);
    SetEvent(g.events.backup[kBackupExitAck]);
    LogLine(u"tBSI: Exit OK");
    return 0;
}

}  // namespace kvws
