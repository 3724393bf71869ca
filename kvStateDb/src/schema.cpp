#include "schema.h"

#include "default_rows.h"
#include "retry.h"

#include <kvStateDb.h>

namespace kv::statedb {
namespace {

// In the order they are created; columns are read by position, so their order
// is part of the file format.
constexpr const WCHAR* kRowTables[] = {
    u"CREATE TABLE config (client TEXT, server TEXT, cid TEXT, disk TEXT)",
    u"CREATE TABLE option (syncint INTEGER, syncdelay INTEGER, compress INTEGER, "
    u"crypt INTEGER, mapsaveint INTEGER, langui TEXT, bsiautofire INTEGER, lockui INTEGER)",
    u"CREATE TABLE state (state INTEGER, thread INTEGER, ungrace INTEGER, recovered INTEGER, "
    u"phydiskchg INTEGER, readerr INTEGER)",
    u"CREATE TABLE bsi (state INTEGER, thread INTEGER, errcode1 INTEGER, errcode2 INTEGER, "
    u"bsitype INTEGER, percent INTEGER, bytes INTEGER, elapsed TEXT, eta TEXT, lastsnap TEXT, "
    u"lastsnapsec INTEGER)",
    u"CREATE TABLE cib (state INTEGER, thread INTEGER, errcode1 INTEGER, errcode2 INTEGER, "
    u"lastsync TEXT, lastsyncsec INTEGER)",
    u"CREATE TABLE winserv (name TEXT, value TEXT)",
    u"CREATE TABLE gui (name TEXT, value TEXT)",
};
constexpr const WCHAR* kVersionTable = u"CREATE TABLE version (ver INTEGER)";
constexpr const WCHAR* kVersionRow = u"INSERT INTO version (ver) VALUES (?1)";
constexpr UINT32 kVersion = 1;

enum class Tables { None, Some, Unreadable, Busy };

// The reads of the check take the write step's attempts and pauses: a file
// that another program holds for a moment is waited for, and one still held
// after them gives 30067, never the code of an old file.
Tables FindTables(sqlite3* db) {
    bool any = false;
    const int rc = QueryFirstRowWithWriteRetry(
        db, u"SELECT count(*) FROM sqlite_master WHERE type = 'table'", {},
        [&](sqlite3_stmt* row) { any = sqlite3_column_int64(row, 0) > 0; });
    if (IsBusy(rc)) {
        return Tables::Busy;
    }
    if (rc != SQLITE_ROW) {
        return Tables::Unreadable;  // for instance a file that is not a database
    }
    return any ? Tables::Some : Tables::None;
}

DWORD BuildTables(sqlite3* db) {
    for (const WCHAR* table : kRowTables) {
        if (ExecWithRetry(db, table, {}) != ZQSDB_SUCCESS) {
            return ZQSDB_DB_SQL_CREATE_FAIL;
        }
    }
    const bool rowsWritten = WriteDefaultConfig(db, true) == ZQSDB_SUCCESS &&
                             WriteDefaultOption(db, true) == ZQSDB_SUCCESS &&
                             WriteResetState(db, true, false) == ZQSDB_SUCCESS &&
                             WriteResetBsi(db, true, false) == ZQSDB_SUCCESS &&
                             WriteResetCib(db, true, false) == ZQSDB_SUCCESS;
    if (!rowsWritten) {
        return ZQSDB_DB_SQL_INSERT_FAIL;
    }
    if (ExecWithRetry(db, kVersionTable, {}) != ZQSDB_SUCCESS) {
        return ZQSDB_DB_SQL_CREATE_FAIL;
    }
    if (ExecWithRetry(db, kVersionRow, {SqlValue::Unsigned(kVersion)}) != ZQSDB_SUCCESS) {
        return ZQSDB_DB_SQL_INSERT_FAIL;
    }
    return ZQSDB_SUCCESS;
}

// Builds the schema inside the exclusive transaction the caller began, unless
// another program built it first.
DWORD BuildInTransaction(sqlite3* db) {
    DWORD code = ZQSDB_SUCCESS;
    if (FindTables(db) == Tables::None) {
        code = BuildTables(db);
    }
    if (code == ZQSDB_SUCCESS && ExecWithRetry(db, u"COMMIT", {}) == ZQSDB_SUCCESS) {
        return ZQSDB_SUCCESS;
    }
    Exec16(db, u"ROLLBACK");
    return code == ZQSDB_SUCCESS ? ZQSDB_DB_SQL_CREATE_FAIL : code;
}

DWORD CheckSchemaVersion(sqlite3* db) {
    sqlite3_int64 version = 0;
    const int rc = QueryFirstRowWithWriteRetry(
        db, u"SELECT ver FROM version", {},
        [&](sqlite3_stmt* row) { version = sqlite3_column_int64(row, 0); });
    if (IsBusy(rc)) {
        return ZQSDB_DB_SQL_TIMEOUT;
    }
    if (rc != SQLITE_ROW || version == 0) {
        return ZQSDB_DB_VER_OLD;
    }
    return version == kVersion ? ZQSDB_SUCCESS : ZQSDB_DB_VER_NEW;
}

}  // namespace

// A file without tables is built in one transaction, so that a cut-off
// creation leaves no half-built file. The transaction is exclusive from its
// start: its commit never waits for readers, and a program that opens the file
// meanwhile finds it busy and retries after its pause (far longer than the
// build takes). A program that cannot begin the transaction looks again after
// its pause: another one may be building the file.
DWORD PrepareSchema(sqlite3* db) {
    PauseSequence pauses = NewPauseSequence();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        switch (FindTables(db)) {
            case Tables::Unreadable:
                return ZQSDB_DB_VER_OLD;  // for instance a file that is not a database
            case Tables::Busy:
                return ZQSDB_DB_SQL_TIMEOUT;
            case Tables::Some:
                return CheckSchemaVersion(db);
            case Tables::None:
                break;
        }
        if (RunStatement(db, u"BEGIN EXCLUSIVE", {}).rc == SQLITE_OK) {
            const DWORD code = BuildInTransaction(db);
            return code == ZQSDB_SUCCESS ? CheckSchemaVersion(db) : code;
        }
        PauseBeforeNextAttempt(pauses);
    }
    return ZQSDB_DB_SQL_CREATE_FAIL;
}

}  // namespace kv::statedb
