// The end of the user's session (log-off, shutdown, restart) while a backup
// runs or is scheduled: the query is vetoed and the shutdown dialog lets the
// user choose; the choice then lets the next query through.
#pragma once

#include <kvStateDb.h>

class wxCloseEvent;

namespace kvagent {

// The application's query-end-session handler: lets the query pass (skips
// the event), vetoes it and opens the shutdown dialog, or only logs.
// `database` is the agent's connection (none before the service answered);
// `scheduleLapsed`: the main window's schedule, as the schedule display read
// it last, was not later than now.
void HandleQueryEndSession(wxCloseEvent& event, ZQSDB_DBHANDLE database, bool scheduleLapsed);

}  // namespace kvagent
