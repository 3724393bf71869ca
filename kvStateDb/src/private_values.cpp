// Private values: name/value pairs of wide text in the winserv and gui tables.
// A name occurs at most once.
#include <kvStateDb.h>

#include "retry.h"

#include <win32/wtext.h>

namespace {

using kv::statedb::ExecWithRetry;
using V = kv::statedb::SqlValue;

// The statements of one name/value table; the table name in them comes from
// here, never from the caller.
struct NameValueTable {
    const WCHAR* name;
    // Each statement binds the name as ?1 and, where used, the value as ?2.
    const WCHAR* select;
    const WCHAR* insertWhenAbsent;  // one statement: two writers never both insert
    const WCHAR* update;
    const WCHAR* remove;
};

// One entry per table a caller may name; FindTable compares the caller's text against name with
// KvWcsCmp, so any other table name is refused.
constexpr NameValueTable kTables[] = {
    {ZQSDB_TABLE_WINSERV, u"SELECT value FROM winserv WHERE name = ?1",
     u"INSERT INTO winserv (name, value) SELECT ?1, ?2 "
     u"WHERE NOT EXISTS (SELECT 1 FROM winserv WHERE name = ?1)",
     u"UPDATE winserv SET value = ?2 WHERE name = ?1", u"DELETE FROM winserv WHERE name = ?1"},
    {ZQSDB_TABLE_GUI, u"SELECT value FROM gui WHERE name = ?1",
     u"INSERT INTO gui (name, value) SELECT ?1, ?2 "
     u"WHERE NOT EXISTS (SELECT 1 FROM gui WHERE name = ?1)",
     u"UPDATE gui SET value = ?2 WHERE name = ?1", u"DELETE FROM gui WHERE name = ?1"},
};

const NameValueTable* FindTable(const WCHAR* table) {
    if (table == nullptr) {
        return nullptr;
    }
    for (const NameValueTable& candidate : kTables) {
        if (KvWcsCmp(candidate.name, table) == 0) {
            return &candidate;
        }
    }
    return nullptr;
}

}  // namespace

// value is cleared first, so an absent name leaves it empty; a null value turns the call into a
// check that the name is present.
DWORD ZQSDB_getprivate(ZQSDB_DBHANDLE db, const WCHAR* table, const WCHAR* name, WCHAR* value) {
    if (value != nullptr) {
        value[0] = 0;
    }
    const NameValueTable* found = FindTable(table);
    // Unknown table, null handle or null name all read as absent rather than as an error.
    if (db == nullptr || found == nullptr || name == nullptr) {
        return ZQSDB_DB_PRIVATE_ABSENT;
    }
    const int rc = kv::statedb::QueryFirstRowWithRetry(
        db, found->select, {V::Text(name)}, [&](sqlite3_stmt* row) {
            if (value != nullptr) {
                kv::statedb::CopyTextColumn(row, 0, value);
            }
        });
    return rc == SQLITE_ROW ? ZQSDB_SUCCESS : ZQSDB_DB_PRIVATE_ABSENT;
}

DWORD ZQSDB_setprivate(ZQSDB_DBHANDLE db, const WCHAR* table, const WCHAR* name,
                       const WCHAR* value) {
    const NameValueTable* found = FindTable(table);
    if (db == nullptr || found == nullptr || name == nullptr) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    // A null value removes the name, so setting null is how a caller deletes a pair.
    if (value == nullptr) {
        // Removing an absent name changes nothing.
        return ExecWithRetry(db, found->remove, {V::Text(name)}) == ZQSDB_SUCCESS
                   ? ZQSDB_SUCCESS
                   : ZQSDB_DB_UPDATE_FAIL;
    }
    // Insert first; the statement inserts only when the name is missing, and the changed-row count
    // tells which path ran: 1 for a new pair, 0 when the name already existed.
    int inserted = 0;
    if (ExecWithRetry(db, found->insertWhenAbsent, {V::Text(name), V::Text(value)}, &inserted) !=
        ZQSDB_SUCCESS) {
        return ZQSDB_DB_UPDATE_FAIL;
    }
    if (inserted > 0) {
        return ZQSDB_SUCCESS;
    }
    // The name exists, so its value is overwritten in place and the table still holds one row for
    // the name.
    return ExecWithRetry(db, found->update, {V::Text(name), V::Text(value)}) == ZQSDB_SUCCESS
               ? ZQSDB_SUCCESS
               : ZQSDB_DB_UPDATE_FAIL;
}
