// The tables and default rows of KVAgent.db, and the check of an existing file.
#pragma once

#include <kv/win_types.h>
#include <sqlite3.h>

namespace kv::statedb {

// Makes an opened file ready for use: a file without any table (new, empty, or
// left by a creation that was cut off) is built in one transaction; any other
// file must be a database of version 1. Returns 0, 30061, 30062, 30070 or 30071,
// or 30067 when the file stayed locked through the attempts of its check.
DWORD PrepareSchema(sqlite3* db);

}  // namespace kv::statedb
