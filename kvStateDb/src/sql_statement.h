// Statements on the state database: UTF-16 text, values always bound as
// parameters, and the changed-row count taken for the statement just run even
// while several threads share the connection.
#pragma once

#include <kv/win_types.h>
#include <sqlite3.h>

#include <functional>
#include <initializer_list>

namespace kv::statedb {

// One bound value: a 32-bit field (unsigned ones as 0 to 4294967295), a
// 64-bit field or a UTF-16 text.
struct SqlValue {
    enum class Kind { Integer, Text };
    Kind kind;
    sqlite3_int64 number;
    const WCHAR* text;

    static SqlValue Unsigned(UINT32 value) { return {Kind::Integer, value, nullptr}; }
    static SqlValue Signed(INT32 value) { return {Kind::Integer, value, nullptr}; }
    static SqlValue Unsigned64(UINT64 value) {
        return {Kind::Integer, static_cast<sqlite3_int64>(value), nullptr};
    }
    static SqlValue Text(const WCHAR* value) { return {Kind::Text, 0, value}; }
};

using SqlValues = std::initializer_list<SqlValue>;

struct RunResult {
    int rc;       // SQLITE_OK when the statement ran to its end
    int changes;  // rows changed by this statement
};

// Holds the connection's own mutex (the connection is opened serialized, and
// the mutex is recursive) for the life of one statement or one transaction, so
// that another thread's statement cannot run between this one's step and its
// changed-row count, nor inside the transaction.
class ConnectionLock {
public:
    explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
        sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex_;  // null when the library was built without threads
};

// Prepares, binds and runs one statement that returns no rows.
RunResult RunStatement(sqlite3* db, const WCHAR* sql, SqlValues values);

// Runs every statement of a text that holds no values, one after the other,
// stopping at the first failure (the UTF-16 one-call execute).
int Exec16(sqlite3* db, const WCHAR* sql);

// Runs a query and hands its first row to onRow. Returns SQLITE_ROW when a row
// came back, SQLITE_DONE when none did, or the failure code.
int QueryFirstRow(sqlite3* db, const WCHAR* sql, SqlValues values,
                  const std::function<void(sqlite3_stmt*)>& onRow);

// Copies a text column into a 512-character field: at most 511 characters
// (never half a surrogate pair) and a terminator. A NULL column gives "".
void CopyTextColumn(sqlite3_stmt* row, int column, WCHAR* field);

inline bool IsBusy(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace kv::statedb
