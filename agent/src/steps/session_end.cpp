/*
 * Answers a query-end-session event by checks in order. A granted end or a lapsed schedule lets it
 * pass, and a forced end is only logged. A schedule file, or a backup that the database reports
 * running, vetoes it and opens the choice, recording whether the query was a log-off.
 */
#include "session_end.h"

#include <wx/event.h>
#include <wx/filefn.h>

#include "agent_log.h"
#include "agent_state.h"

namespace kvagent {

namespace {

bool ScheduleFileExists() {
    return wxFileExists("ScheduleCfg");
}

void VetoAndOfferChoice(wxCloseEvent& event, AgentState& state,
                        const std::function<void()>& offerChoice) {
    event.Veto();
    state.sessionEnd.logoffRequested = event.GetLoggingOff() ? 1 : 0;
    offerChoice();
}

}  // namespace

void HandleQueryEndSession(wxCloseEvent& event, AgentState& state,
                           const std::function<void()>& offerChoice) {
    if (state.sessionEnd.endSessionAllowed == 1) {
        event.Skip();
        return;
    }
    if (ScheduleFileExists() && state.schedule.lapsed) {
        event.Skip();
        return;
    }
    // A query that cannot be vetoed is neither skipped nor vetoed, only logged.
    if (!event.CanVeto()) {
        WriteAgentLog("AGENT: FORCE_SHUTDOWN_RESTART");
        return;
    }
    if (ScheduleFileExists()) {
        WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE");
        VetoAndOfferChoice(event, state, offerChoice);
        return;
    }
    DbStateRow rows{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    // Without a connection or with a failed read the end is neither vetoed nor skipped.
    if (state.database == nullptr || ZQSDB_getstate(state.database, &rows, &bsi, &cib) != 0) {
        WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_GETSTATE_DB_ERROR");
        return;
    }
    if (rows.state == ZQSDB_STATEMAN_BSI) {
        WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_BSI_ACTIVE");
        VetoAndOfferChoice(event, state, offerChoice);
    }
}

}  // namespace kvagent
