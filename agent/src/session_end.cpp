/*
 * Decides a query-end-session. It lets the query pass when the user already allowed the end, or
 * when a schedule file exists and its time has lapsed. It only logs when the query cannot be
 * vetoed or the state cannot be read. It vetoes the query and opens the shutdown dialog while a
 * schedule is active or the main state is BSI; otherwise it returns having neither skipped nor
 * vetoed the event.
 */
#include "session_end.h"

#include <wx/event.h>
#include <wx/filefn.h>

#include "agent_dialogs.h"
#include "agent_log.h"
#include "agent_state.h"

namespace kvagent {

namespace {

bool ScheduleFileExists() {
    return wxFileExists("ScheduleCfg");
}

void VetoAndOfferChoice(wxCloseEvent& event) {
    event.Veto();
    LogoffRequested = event.GetLoggingOff() ? 1 : 0;
    OpenAgentDialog(AgentDialog::ShutDown, DefaultDialogArgs(AgentDialog::ShutDown, nullptr));
}

}  // namespace

void HandleQueryEndSession(wxCloseEvent& event, ZQSDB_DBHANDLE database, bool scheduleLapsed) {
    if (EndSessionAllowed == 1) {
        event.Skip();
        return;
    }
    if (ScheduleFileExists() && scheduleLapsed) {
        event.Skip();
        return;
    }
    if (!event.CanVeto()) {
        WriteAgentLog("AGENT: FORCE_SHUTDOWN_RESTART");
        return;
    }
    if (ScheduleFileExists()) {
        WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE");
        VetoAndOfferChoice(event);
        return;
    }
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    // A null handle is treated like a failed read: the query is logged and not vetoed.
    if (database == nullptr || ZQSDB_getstate(database, &state, &bsi, &cib) != 0) {
        WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_GETSTATE_DB_ERROR");
        return;
    }
    if (state.state == ZQSDB_STATEMAN_BSI) {
        WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_BSI_ACTIVE");
        VetoAndOfferChoice(event);
    }
}

}  // namespace kvagent
