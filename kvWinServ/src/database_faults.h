// Faults of the state database file said loudly: a file the service had to
// create anew, and a file SQLite finds damaged. Each is a line of the service's
// log, which reaches the event log as every other line does: only through the
// mirror that allow.winevt turns on.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// Before the database is opened: true when KVAgent.db is absent or empty, so
// that the open creates it with the default rows.
bool DatabaseFileMissing();

// After the open created the file: logs that it was missing, with
// the data folder and the path, and that protection and configuration were
// reset to their defaults.
void ReportDatabaseCreated();

// After a call on the state database failed: when SQLite finds the file
// damaged, logs "<context> - database damaged: <SQLite's message>". Returns
// whether it did.
bool LogDatabaseDamage(const WCHAR* context);

}  // namespace kvws
