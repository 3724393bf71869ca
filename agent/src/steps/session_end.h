// The end of the user's session (log-off, shutdown, restart) while a backup
// runs or is scheduled: the query is vetoed and the shutdown dialog lets the
// user choose; the choice then lets the next query through.
#pragma once

#include <functional>

class wxCloseEvent;

namespace kvagent {

struct AgentState;

// The application's query-end-session handler: lets the query pass (skips
// the event), vetoes it and offers the choice (`offerChoice` opens the
// shutdown dialog), or only logs. It reads the agent's session-end flags,
// its database connection (none before the service answered) and the
// schedule the schedule display read last (whether its time has lapsed), and
// records in the state whether a vetoed query was a log-off.
void HandleQueryEndSession(wxCloseEvent& event, AgentState& state,
                           const std::function<void()>& offerChoice);

}  // namespace kvagent
