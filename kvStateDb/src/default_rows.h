// The default contents of the five row tables, shared by the build of a new
// file and the resets.
#pragma once

#include "sql_statement.h"

#include <kv/win_types.h>

namespace kv::statedb {

// Each writes row 1 of its table (insert = true for a new file, else an update).
DWORD WriteDefaultConfig(sqlite3* db, bool insert);
DWORD WriteDefaultOption(sqlite3* db, bool insert);
// busy = true gives the rows of a full backup that begins; else all 0 and "QM".
DWORD WriteResetState(sqlite3* db, bool insert, bool busy);
DWORD WriteResetBsi(sqlite3* db, bool insert, bool busy);
DWORD WriteResetCib(sqlite3* db, bool insert, bool busy);

}  // namespace kv::statedb
