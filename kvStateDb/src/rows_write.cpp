// Writing the row tables: each write is one update of row 1, values bound.
#include <kvStateDb.h>

#include "default_rows.h"
#include "retry.h"
#include "write_stop.h"

#include <win32/wtext.h>

namespace {

using kv::statedb::ExecWithRetry;
using kv::statedb::SqlValues;
using kv::statedb::StopAfterWriteIfAsked;
using V = kv::statedb::SqlValue;

// Folds every failure code into one, so 30067 from the write step becomes ZQSDB_DB_UPDATE_FAIL. A
// transaction's result passes through here too.
DWORD UpdateResult(DWORD stepResult) {
    return stepResult == ZQSDB_SUCCESS ? ZQSDB_SUCCESS : ZQSDB_DB_UPDATE_FAIL;
}

// Runners of one statement: on its own with the write step's attempts (0 or
// 30067), or as part of a transaction that retries as a whole (SQLite's code).
auto RetriedStatement(sqlite3* db) {
    // Each call makes a full set of attempts with its own pauses, and its result is 0 or 30067.
    return [db](const WCHAR* sql, SqlValues values) { return ExecWithRetry(db, sql, values); };
}
auto SingleStatement(sqlite3* db) {
    // A single try with no retry and no pause. Its SQLite code goes back to the transaction's
    // statements, and a failure there makes TransactionWithRetry roll back and try the whole set
    // again.
    return [db](const WCHAR* sql, SqlValues values) {
        return kv::statedb::RunStatement(db, sql, values).rc;
    };
}

// The writes of the state, bsi and cib rows: every column of row 1 from the
// record, in field order.
template <typename Run>
auto WriteState(const Run& run, const DbStateRow& state) {
    // Works with either runner, so the same statement text serves the single write and the grouped
    // one. Parameters ?1 to ?6 are bound in field order.
    return run(
        u"UPDATE state SET state = ?1, thread = ?2, ungrace = ?3, recovered = ?4, "
        u"phydiskchg = ?5, readerr = ?6 WHERE rowid = 1",
        {V::Unsigned(state.state), V::Unsigned(state.thread), V::Unsigned(state.ungrace),
         V::Signed(state.recovered), V::Unsigned(state.phydiskchg), V::Unsigned(state.readerr)});
}

// The state row as a worker of the service writes it: the manager state, the
// thread mark and the read-error mark. The flags the start-up raises and the
// agent clears (ungrace, recovered, phydiskchg) stay as stored, so that a
// worker's copy read before the agent cleared one never raises it again.
template <typename Run>
auto WriteWorkerState(const Run& run, const DbStateRow& state) {
    return run(u"UPDATE state SET state = ?1, thread = ?2, readerr = ?3 WHERE rowid = 1",
               {V::Unsigned(state.state), V::Unsigned(state.thread), V::Unsigned(state.readerr)});
}

template <typename Run>
auto WriteBsi(const Run& run, const DbBsiRow& bsi) {
    // Eleven values, two of them 64-bit and three of them text. The column order must match the
    // schema's bsi table and the positional read in ZQSDB_getstate.
    return run(
        u"UPDATE bsi SET state = ?1, thread = ?2, errcode1 = ?3, errcode2 = ?4, bsitype = ?5, "
        u"percent = ?6, bytes = ?7, elapsed = ?8, eta = ?9, lastsnap = ?10, lastsnapsec = ?11 "
        u"WHERE rowid = 1",
        {V::Unsigned(bsi.state), V::Unsigned(bsi.thread), V::Unsigned(bsi.errcode1),
         V::Signed(bsi.errcode2), V::Unsigned(bsi.bsitype), V::Unsigned(bsi.percent),
         V::Unsigned64(bsi.bytes), V::Text(bsi.elapsed), V::Text(bsi.eta), V::Text(bsi.lastsnap),
         V::Unsigned64(bsi.lastsnapsec)});
}

template <typename Run>
auto WriteCib(const Run& run, const DbCibRow& cib) {
    return run(
        u"UPDATE cib SET state = ?1, thread = ?2, errcode1 = ?3, errcode2 = ?4, "
        u"lastsync = ?5, lastsyncsec = ?6 WHERE rowid = 1",
        {V::Unsigned(cib.state), V::Unsigned(cib.thread), V::Unsigned(cib.errcode1),
         V::Signed(cib.errcode2), V::Text(cib.lastsync), V::Unsigned64(cib.lastsyncsec)});
}

// The columns a single-column write may name; the statement text comes from
// here, never from the caller.
struct SingleColumn {
    // The exact name a caller must pass, compared with KvWcsCmp.
    const WCHAR* name;
    const WCHAR* update;
    // Chooses how the caller's DWORD is bound: recovered as a signed 32-bit value, the others as
    // unsigned.
    bool isSigned;
};

// Only these three columns can be set by name. Any other flag gives ZQSDB_DB_UPDATE_FAIL without
// touching the file.
constexpr SingleColumn kStateFlags[] = {
    {ZQSDB_FLAG_UNGRACE, u"UPDATE state SET ungrace = ?1 WHERE rowid = 1", false},
    {ZQSDB_FLAG_RECOVERED, u"UPDATE state SET recovered = ?1 WHERE rowid = 1", true},
    {ZQSDB_FLAG_PHYDISKCHG, u"UPDATE state SET phydiskchg = ?1 WHERE rowid = 1", false},
};

}  // namespace

DWORD ZQSDB_setconfig(ZQSDB_DBHANDLE db, const DbConfigRow* config) {
    if (db == nullptr || config == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    // Only the four text columns of row 1 are written. The option columns of the same record type
    // go through ZQSDB_setoption.
    return UpdateResult(ExecWithRetry(
        db, u"UPDATE config SET client = ?1, server = ?2, cid = ?3, disk = ?4 WHERE rowid = 1",
        {V::Text(config->client), V::Text(config->server), V::Text(config->cid),
         V::Text(config->disk)}));
}

DWORD ZQSDB_setoption(ZQSDB_DBHANDLE db, const DbConfigRow* config) {
    if (db == nullptr || config == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    return UpdateResult(ExecWithRetry(
        db,
        u"UPDATE option SET syncint = ?1, syncdelay = ?2, compress = ?3, crypt = ?4, "
        u"mapsaveint = ?5, langui = ?6, bsiautofire = ?7, lockui = ?8 WHERE rowid = 1",
        {V::Unsigned(config->syncint), V::Unsigned(config->syncdelay), V::Signed(config->compress),
         V::Signed(config->crypt), V::Unsigned(config->mapsaveint), V::Text(config->langui),
         V::Unsigned(config->bsiautofire), V::Unsigned(config->lockui)}));
}

DWORD ZQSDB_setstate(ZQSDB_DBHANDLE db, const DbStateRow* state) {
    if (db == nullptr || state == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    // Writes every column, the start-up flags included, unlike ZQSDB_setworkerrows.
    return UpdateResult(WriteState(RetriedStatement(db), *state));
}

DWORD ZQSDB_setbsi(ZQSDB_DBHANDLE db, const DbBsiRow* bsi) {
    if (db == nullptr || bsi == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    const DWORD result = UpdateResult(WriteBsi(RetriedStatement(db), *bsi));
    if (result == ZQSDB_SUCCESS) {
        // Called only after the row was stored, with the table name and the state just written.
        StopAfterWriteIfAsked(u"bsi", bsi->state);
    }
    return result;
}

DWORD ZQSDB_setcib(ZQSDB_DBHANDLE db, const DbCibRow* cib) {
    if (db == nullptr || cib == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    const DWORD result = UpdateResult(WriteCib(RetriedStatement(db), *cib));
    if (result == ZQSDB_SUCCESS) {
        StopAfterWriteIfAsked(u"cib", cib->state);
    }
    return result;
}

namespace {

// Writes the rows given in one transaction; the state row with `writeState`.
template <typename StateWrite>
DWORD WriteRowsTogether(ZQSDB_DBHANDLE db, const DbStateRow* state, const DbBsiRow* bsi,
                        const DbCibRow* cib, const StateWrite& writeState) {
    // At least one row must be given. Any of the three may be null, and a null row is left
    // untouched.
    if (db == nullptr || (state == nullptr && bsi == nullptr && cib == nullptr)) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    const DWORD result = UpdateResult(kv::statedb::TransactionWithRetry(db, [&] {
        const auto run = SingleStatement(db);
        int rc = SQLITE_OK;
        // The order is bsi, cib, then state. The first failing statement skips the rest, and its
        // code makes the whole attempt roll back, so none of the given rows changes.
        if (rc == SQLITE_OK && bsi != nullptr) {
            rc = WriteBsi(run, *bsi);
        }
        if (rc == SQLITE_OK && cib != nullptr) {
            rc = WriteCib(run, *cib);
        }
        if (rc == SQLITE_OK && state != nullptr) {
            rc = writeState(run, *state);
        }
        return rc;
    }));
    // Checked only after the commit succeeded, so these calls never follow a write that was rolled
    // back.
    if (result == ZQSDB_SUCCESS && bsi != nullptr) {
        StopAfterWriteIfAsked(u"bsi", bsi->state);
    }
    if (result == ZQSDB_SUCCESS && cib != nullptr) {
        StopAfterWriteIfAsked(u"cib", cib->state);
    }
    return result;
}

}  // namespace

DWORD ZQSDB_setstaterows(ZQSDB_DBHANDLE db, const DbStateRow* state, const DbBsiRow* bsi,
                         const DbCibRow* cib) {
    // Writes the state row with every column, as ZQSDB_setstate does, but inside the shared
    // transaction.
    return WriteRowsTogether(db, state, bsi, cib, [](const auto& run, const DbStateRow& row) {
        return WriteState(run, row);
    });
}

DWORD ZQSDB_setworkerrows(ZQSDB_DBHANDLE db, const DbStateRow* state, const DbBsiRow* bsi,
                          const DbCibRow* cib) {
    // Differs from ZQSDB_setstaterows only in the state write, which leaves ungrace, recovered and
    // phydiskchg as stored.
    return WriteRowsTogether(db, state, bsi, cib, [](const auto& run, const DbStateRow& row) {
        return WriteWorkerState(run, row);
    });
}

DWORD ZQSDB_setthread(ZQSDB_DBHANDLE db, DWORD row, DWORD value) {
    static constexpr const WCHAR* kThreadColumn[] = {
        u"UPDATE state SET thread = ?1 WHERE rowid = 1",
        u"UPDATE bsi SET thread = ?1 WHERE rowid = 1",
        u"UPDATE cib SET thread = ?1 WHERE rowid = 1",
    };
    // A row outside ZQSDB_ROW_STATE to ZQSDB_ROW_CIB fails before any write. Inside that range,
    // row minus ZQSDB_ROW_STATE picks the state, bsi or cib statement, in that order.
    if (db == nullptr || row < ZQSDB_ROW_STATE || row > ZQSDB_ROW_CIB) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    return UpdateResult(
        ExecWithRetry(db, kThreadColumn[row - ZQSDB_ROW_STATE], {V::Unsigned(value)}));
}

DWORD ZQSDB_setstateflag(ZQSDB_DBHANDLE db, const WCHAR* flag, DWORD value) {
    if (db == nullptr || flag == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    for (const SingleColumn& column : kStateFlags) {
        if (KvWcsCmp(column.name, flag) == 0) {
            const V bound =
                column.isSigned ? V::Signed(static_cast<INT32>(value)) : V::Unsigned(value);
            return UpdateResult(ExecWithRetry(db, column.update, {bound}));
        }
    }
    return ZQSDB_DB_UPDATE_FAIL;
}

DWORD ZQSDB_resetcfg(ZQSDB_DBHANDLE db) {
    // A null db or any failure of the default write becomes ZQSDB_DB_SQL_RESET_FAIL. False is
    // passed here, where the schema build passes true.
    if (db == nullptr || kv::statedb::WriteDefaultConfig(db, false) != ZQSDB_SUCCESS) {
        return ZQSDB_DB_SQL_RESET_FAIL;
    }
    return ZQSDB_SUCCESS;
}

DWORD ZQSDB_resetopt(ZQSDB_DBHANDLE db) {
    if (db == nullptr || kv::statedb::WriteDefaultOption(db, false) != ZQSDB_SUCCESS) {
        return ZQSDB_DB_SQL_RESET_FAIL;
    }
    return ZQSDB_SUCCESS;
}

DWORD ZQSDB_resetstate(ZQSDB_DBHANDLE db, DWORD variant) {
    // Only variant 1 passes true for backupBegins; any other value, 0 included, passes false.
    const bool backupBegins = variant == 1;
    // The three resets run in the order state, bsi, cib and stop at the first failure. Nothing
    // here undoes a reset that was already written.
    if (db == nullptr || kv::statedb::WriteResetState(db, false, backupBegins) != ZQSDB_SUCCESS ||
        kv::statedb::WriteResetBsi(db, false, backupBegins) != ZQSDB_SUCCESS ||
        kv::statedb::WriteResetCib(db, false, backupBegins) != ZQSDB_SUCCESS) {
        return ZQSDB_DB_SQL_RESET_FAIL;
    }
    return ZQSDB_SUCCESS;
}
