// Faults of the state database file said loudly: a file the service had to
// create anew, and a file SQLite finds damaged. Each is logged and written to
// the event log as an error, whether or not the log is mirrored there.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// Before the database is opened: true when KVAgent.db is absent or empty, so
// that the open creates it with the default rows.
bool DatabaseFileMissing();

// After the open created the file: logs and reports that it was missing, with
// the data folder and the path, and that protection and configuration were
// reset to their defaults.
void ReportDatabaseCreated();

// After a call on the state database failed: when SQLite finds the file
// damaged, logs "<context> - database damaged: <SQLite's message>" and reports
// it as an error. Returns whether it did.
bool LogDatabaseDamage(const WCHAR* context);

// One error entry of the service's source in the event log (when open).
void ReportErrorEvent(const WCHAR* text);

}  // namespace kvws
