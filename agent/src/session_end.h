// The end of the user's session (log-off, shutdown, restart) while a backup
// runs or is scheduled: the query is vetoed and the shutdown dialog lets the
// user choose; the choice then lets the next query through.
#pragma once

#include <kvStateDb.h>

class wxCloseEvent;

namespace kvagent {

// 1 when the backup schedule's time is not later than now; the schedule
// reader sets it, the session-end query and the shutdown dialog read it.
extern int ScheduleLapsed;

// The application's query-end-session handler: lets the query pass (skips
// the event), vetoes it and opens the shutdown dialog, or only logs.
// `database` is the agent's connection (none before the service answered).
void HandleQueryEndSession(wxCloseEvent& event, ZQSDB_DBHANDLE database);

}  // namespace kvagent
