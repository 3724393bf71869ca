// tCIB's frame: start confirmation, the wait on its four events, the exit.
#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
#include "worker_threads.h"
#include "worker_work.h"

#include <win32/windows.h>

namespace kvws {

namespace {

// The wait's length follows the CIB state. While a sync runs, syncdelay in milliseconds paces one
// block per wake. While protection is active, mapsaveint is in seconds and is multiplied to
// milliseconds, so 300 gives a 300000 ms wait. In any other state the thread wakes only on its
// events.
DWORD ProtectWaitLimit(const ProtectWorker& worker) {
    switch (worker.cib.state) {
        case ZQSDB_STATECIB_INPROG:
            return worker.config.syncdelay;
        case ZQSDB_STATECIB_ACT:
            return worker.config.mapsaveint * 1000;
        default:
            return INFINITE;
    }
}

}  // namespace

DWORD WINAPI ProtectThreadMain(LPVOID) {
    ServiceGlobals& g = Globals();
    // One tCIB per process, never destroyed (as tBSI's).
    static ProtectWorker& worker = *new ProtectWorker;
    // Clears whatever a previous run of the thread left in the reused worker before the rows are
    // read into it.
    worker = ProtectWorker{};
    // If either the thread row or the state rows fail, the thread registration is cleared again.
    // It then returns 1 before the start is confirmed.
    if (ZQSDB_setthread(g.db, ZQSDB_ROW_CIB, 1) != ZQSDB_SUCCESS ||
        ZQSDB_getstate(g.db, &worker.state, &worker.bsi, &worker.cib) != ZQSDB_SUCCESS) {
        LogLine(u"tCIB: Init Failed");
        ZQSDB_setthread(g.db, ZQSDB_ROW_CIB, 0);
        return 1;
    }
    ConfirmProtectStart();
    LogLine(u"tCIB: Init OK");
    // Protection left active or mid-sync by the last run is resumed only when the disk maps were
    // set up at startup. Without them it is ended in error.
    if (worker.cib.state == ZQSDB_STATECIB_ACT || worker.cib.state == ZQSDB_STATECIB_INPROG) {
        if (!g.mapsSetUpAtStartup) {
            EndProtectionWithoutMaps(worker);
        } else if (ResumeProtection(worker)) {
            // Both timers start now, so the first map save and the first sync each wait a full
            // interval after a resume.
            worker.lastMapSave = worker.lastSyncEnd = ZQSDB_FTasSec(nullptr, nullptr);
            if (worker.cib.state == ZQSDB_STATECIB_INPROG) {
                // A sync cut short by a stop is not resumed.
                worker.cib.state = ZQSDB_STATECIB_ACT;
                ZQSDB_setcib(g.db, &worker.cib);
            }
        }
    }

    for (;;) {
        // Read once per pass, so that every branch below judges the state as it stood before this
        // wait.
        const DWORD cibState = worker.cib.state;
        const bool active = cibState == ZQSDB_STATECIB_ACT || cibState == ZQSDB_STATECIB_INPROG;
        DWORD wake = WaitForMultipleObjects(kProtectEventCount, g.events.protect, FALSE,
                                            ProtectWaitLimit(worker));
        if (wake == WAIT_OBJECT_0 + kProtectExit) {
            // On exit, a running sync is cut as failed. The row is then set back to active, so the
            // next start resumes protection but not that sync.
            if (cibState == ZQSDB_STATECIB_INPROG) {
                LogLine(u"tCIB: Exit Break Start");
                BreakSyncForExit(worker);
                worker.cib.state = ZQSDB_STATECIB_ACT;
                ZQSDB_setcib(g.db, &worker.cib);
                LogLine(u"tCIB: Exit Break OK");
            } else {
                LogLine(u"tCIB: Exit Signal");
            }
            break;
        }
        if (wake == WAIT_OBJECT_0 + kProtectStart) {
            // A start signal while already active is treated as a wake for the periodic work, not
            // as a second start.
            if (active) {
                RunProtectionWork(worker);
            } else {
                StartProtection(worker);
            }
        } else if (wake == WAIT_OBJECT_0 + kProtectCancel) {
            if (active) {
                CancelProtection(worker);
            }
        } else if (wake == WAIT_TIMEOUT) {
            if (active) {
                RunProtectionWork(worker);
            }
        } else if (wake == WAIT_FAILED) {
            Sleep(100);  // never spin on a broken wait
        }
    }
    // The registration is cleared and the exit acknowledged only after the loop. Whoever waits on
    // the acknowledgement therefore sees any running sync already broken.
    ZQSDB_setthread(g.db, ZQSDB_ROW_CIB, 0);
    SetEvent(g.events.protect[kProtectExitAck]);
    LogLine(u"tCIB: Exit OK");
    return 0;
}

}  // namespace kvws
