// Reading the config, option, state, bsi and cib rows. A table that cannot be
// read or has no row is skipped; the others are still read.
#include <kvStateDb.h>

#include "retry.h"

#include <cstring>

namespace {

using kv::statedb::CopyTextColumn;

// Keeps the low 32 bits of the stored integer, so a stored -1 reads as 4294967295 and 4294967296
// reads as 0.
UINT32 Unsigned(sqlite3_stmt* row, int column) {
    return static_cast<UINT32>(sqlite3_column_int64(row, column));
}
// The same low 32 bits read as signed, so a stored 4294967295 reads as -1.
INT32 Signed(sqlite3_stmt* row, int column) {
    return static_cast<INT32>(sqlite3_column_int64(row, column));
}
// A negative stored value wraps, so -1 reads as 18446744073709551615.
UINT64 Unsigned64(sqlite3_stmt* row, int column) {
    return static_cast<UINT64>(sqlite3_column_int64(row, column));
}

// Columns are taken by position.
bool ReadRow(sqlite3* db, const WCHAR* sql, const std::function<void(sqlite3_stmt*)>& copy) {
    // True only for SQLITE_ROW. An empty table, a file still busy after the query's attempts, or
    // any other error gives false, and the record keeps the zeros it was cleared to.
    return kv::statedb::QueryFirstRowWithRetry(db, sql, {}, copy) == SQLITE_ROW;
}

}  // namespace

DWORD ZQSDB_getconfig(ZQSDB_DBHANDLE db, DbConfigRow* config) {
    if (config == nullptr) {
        return ZQSDB_DB_GETDATA_FAIL;
    }
    // Cleared before db is checked, so a null db or a failed read leaves zeros rather than the
    // caller's old values.
    std::memset(config, 0, sizeof *config);
    if (db == nullptr) {
        return ZQSDB_DB_GETDATA_FAIL;
    }
    // Both tables are read even when the first fails, so a readable option row still fills its
    // fields; success needs both rows.
    const bool configRead = ReadRow(db, u"SELECT * FROM config", [&](sqlite3_stmt* row) {
        CopyTextColumn(row, 0, config->client);
        CopyTextColumn(row, 1, config->server);
        CopyTextColumn(row, 2, config->cid);
        CopyTextColumn(row, 3, config->disk);
    });
    const bool optionRead = ReadRow(db, u"SELECT * FROM option", [&](sqlite3_stmt* row) {
        config->syncint = Unsigned(row, 0);
        config->syncdelay = Unsigned(row, 1);
        config->compress = Signed(row, 2);
        config->crypt = Signed(row, 3);
        config->mapsaveint = Unsigned(row, 4);
        CopyTextColumn(row, 5, config->langui);
        config->bsiautofire = Unsigned(row, 6);
        config->lockui = Unsigned(row, 7);
    });
    return configRead && optionRead ? ZQSDB_SUCCESS : ZQSDB_DB_GETDATA_FAIL;
}

DWORD ZQSDB_getstate(ZQSDB_DBHANDLE db, DbStateRow* state, DbBsiRow* bsi, DbCibRow* cib) {
    // A null record fails before anything is cleared or read, and the other two records are then
    // left untouched as well.
    if (state == nullptr || bsi == nullptr || cib == nullptr) {
        return ZQSDB_DB_GETDATA_FAIL;
    }
    std::memset(state, 0, sizeof *state);
    std::memset(bsi, 0, sizeof *bsi);
    std::memset(cib, 0, sizeof *cib);
    if (db == nullptr) {
        return ZQSDB_DB_GETDATA_FAIL;
    }
    // Each of the three tables is read on its own, in the order state, bsi, cib. A table that
    // fails leaves its record zeroed, and success needs all three rows.
    const bool stateRead = ReadRow(db, u"SELECT * FROM state", [&](sqlite3_stmt* row) {
        state->state = Unsigned(row, 0);
        state->thread = Unsigned(row, 1);
        state->ungrace = Unsigned(row, 2);
        state->recovered = Signed(row, 3);
        state->phydiskchg = Unsigned(row, 4);
        state->readerr = Unsigned(row, 5);
    });
    const bool bsiRead = ReadRow(db, u"SELECT * FROM bsi", [&](sqlite3_stmt* row) {
        bsi->state = Unsigned(row, 0);
        bsi->thread = Unsigned(row, 1);
        bsi->errcode1 = Unsigned(row, 2);
        bsi->errcode2 = Signed(row, 3);
        bsi->bsitype = Unsigned(row, 4);
        bsi->percent = Unsigned(row, 5);
        bsi->bytes = Unsigned64(row, 6);
        // Text columns are copied by CopyTextColumn into the record's fixed fields; numeric
        // columns go through the casts above.
        CopyTextColumn(row, 7, bsi->elapsed);
        CopyTextColumn(row, 8, bsi->eta);
        CopyTextColumn(row, 9, bsi->lastsnap);
        bsi->lastsnapsec = Unsigned64(row, 10);
    });
    const bool cibRead = ReadRow(db, u"SELECT * FROM cib", [&](sqlite3_stmt* row) {
        cib->state = Unsigned(row, 0);
        cib->thread = Unsigned(row, 1);
        cib->errcode1 = Unsigned(row, 2);
        cib->errcode2 = Signed(row, 3);
        CopyTextColumn(row, 4, cib->lastsync);
        cib->lastsyncsec = Unsigned64(row, 5);
    });
    return stateRead && bsiRead && cibRead ? ZQSDB_SUCCESS : ZQSDB_DB_GETDATA_FAIL;
}
