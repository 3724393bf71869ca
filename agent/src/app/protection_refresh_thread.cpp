/*
 * Reads the protection state rows from the database once and hands them to the run, then has the
 * GUI thread draw the start display from them. After that it posts the unclean-shutdown event once
 * and a state-refresh event at each interval, until a stop is asked or a post fails.
 */
#include "protection_refresh_thread.h"

#include "agent_events.h"
#include "agent_log.h"
#include "main_gui.h"
#include "protection_display.h"

namespace kvagent {

void RunProtectionRefreshThread(const WindowLinkPtr& link, MainGui* window, WorkerRun& run,
                                ZQSDB_DBHANDLE database) {
    WriteAgentLog("AGENT: CIB_THREAD_ENTRY");
    WorkerRows rows;
    rows.result = ZQSDB_getstate(database, &rows.state, &rows.bsi, &rows.cib);
    run.PublishRows(rows);
    // The lambda reads `rows` by reference, so RunOnGui must finish before this function returns.
    bool shown = link->RunOnGui([&] {
        // A stop asked before this runs (the window ended protection
        // meanwhile) leaves the window as it is.
        if (!run.StopRequested()) {
            window->ShowStateDisplay(ProtectionStartDisplay(rows.bsi, rows.cib));
        }
    });
    // The posting loop runs only when RunOnGui reports true and no stop was asked in the meantime.
    if (shown && !run.StopRequested()) {
        link->Post(AgentEvtUngracefulShutdown, run.Id());
        if (ZQSDB_getprivate(database, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr) == 0) {
            WriteAgentLog("AGENT: CIB_SYNC_PAUSED");
        }
        while (!run.StopRequested()) {
            if (!link->Post(AgentEvtCibState, run.Id())) {
                break;
            }
            // A true result means a stop arrived during the wait; otherwise the loop posts the
            // next refresh after kProtectionRefreshMs.
            if (run.WaitForStop(kProtectionRefreshMs)) {
                break;
            }
        }
    }
    WriteAgentLog("AGENT: CIB_THREAD_TERMINATED");
}

}  // namespace kvagent
