// The option row's numbers as stored, for a reader that checks them before use.
#include <kvStateDb.h>

#include "retry.h"

#include <cstring>

DWORD ZQSDB_getoptiontext(ZQSDB_DBHANDLE db, DbOptionText* options) {
    if (options == nullptr) {
        return ZQSDB_DB_GETDATA_FAIL;
    }
    std::memset(options, 0, sizeof *options);
    if (db == nullptr) {
        return ZQSDB_DB_GETDATA_FAIL;
    }
    using kv::statedb::CopyTextColumn;
    // Columns by position, as ZQSDB_getconfig takes them.
    const int rc = kv::statedb::QueryFirstRowWithRetry(
        db, u"SELECT * FROM option", {}, [&](sqlite3_stmt* row) {
            CopyTextColumn(row, 0, options->syncint);
            CopyTextColumn(row, 1, options->syncdelay);
            CopyTextColumn(row, 2, options->compress);
            CopyTextColumn(row, 4, options->mapsaveint);
        });
    return rc == SQLITE_ROW ? ZQSDB_SUCCESS : ZQSDB_DB_GETDATA_FAIL;
}
