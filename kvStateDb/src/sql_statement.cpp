/*
 * Runs UTF-16 SQL on a connection that threads share. Each public function first takes a
 * ConnectionLock and then a PreparedStatement that finalizes its statement when the scope ends.
 * Because the lock is held until the function returns, the changed-row count and the first row
 * belong to the caller's own statement.
 */
#include "sql_statement.h"

#include <kvStateDb.h>

namespace kv::statedb {
namespace {

class PreparedStatement {
public:
    PreparedStatement() = default;
    ~PreparedStatement() { sqlite3_finalize(statement_); }
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;

    // Finalizes any earlier statement before the member is reused. -1 makes SQLite read up to the
    // terminator, and tail, when given, receives where the next statement starts.
    int Prepare(sqlite3* db, const void* sql, const void** tail) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        return sqlite3_prepare16_v2(db, sql, -1, &statement_, tail);
    }

    // Value i goes to parameter i+1, and binding stops at the first failure, such as SQLITE_RANGE
    // when there are more values than parameters. SQLITE_TRANSIENT has SQLite copy each text.
    int Bind(SqlValues values) {
        int index = 1;
        for (const SqlValue& value : values) {
            int rc = value.kind == SqlValue::Kind::Integer
                         ? sqlite3_bind_int64(statement_, index, value.number)
                         : sqlite3_bind_text16(statement_, index, value.text, -1, SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) {
                return rc;
            }
            ++index;
        }
        return SQLITE_OK;
    }

    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Discards any rows and turns SQLITE_DONE into SQLITE_OK, so callers test one code.
int StepToEnd(sqlite3_stmt* statement) {
    int rc;
    do {
        rc = sqlite3_step(statement);
    } while (rc == SQLITE_ROW);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

RunResult RunStatement(sqlite3* db, const WCHAR* sql, SqlValues values) {
    ConnectionLock lock(db);
    PreparedStatement statement;
    int rc = statement.Prepare(db, sql, nullptr);
    // Text that is only white space or a comment prepares to no statement, which is reported as
    // misuse instead of being stepped.
    if (rc == SQLITE_OK && statement.get() == nullptr) {
        return {SQLITE_MISUSE, 0};
    }
    if (rc == SQLITE_OK) {
        rc = statement.Bind(values);
    }
    if (rc == SQLITE_OK) {
        rc = StepToEnd(statement.get());
    }
    // The result is computed before the lock is released, so no other thread's statement can
    // change the count.
    return {rc, rc == SQLITE_OK ? sqlite3_changes(db) : 0};
}

int Exec16(sqlite3* db, const WCHAR* sql) {
    ConnectionLock lock(db);
    const void* next = sql;
    while (next != nullptr && *static_cast<const WCHAR*>(next) != 0) {
        PreparedStatement statement;
        const void* tail = nullptr;
        int rc = statement.Prepare(db, next, &tail);
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (statement.get() != nullptr) {  // null for white space or a comment
            rc = StepToEnd(statement.get());
            if (rc != SQLITE_OK) {
                return rc;
            }
        }
        next = tail;
    }
    return SQLITE_OK;
}

// Steps only once, so later rows stay unread. The statement is finalized on return, so column
// pointers are valid only inside onRow.
int QueryFirstRow(sqlite3* db, const WCHAR* sql, SqlValues values,
                  const std::function<void(sqlite3_stmt*)>& onRow) {
    ConnectionLock lock(db);
    PreparedStatement statement;
    int rc = statement.Prepare(db, sql, nullptr);
    if (rc == SQLITE_OK && statement.get() == nullptr) {
        return SQLITE_MISUSE;
    }
    if (rc == SQLITE_OK) {
        rc = statement.Bind(values);
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        onRow(statement.get());
    }
    return rc;
}

void CopyTextColumn(sqlite3_stmt* row, int column, WCHAR* field) {
    const auto* text = static_cast<const WCHAR*>(sqlite3_column_text16(row, column));
    size_t length = text == nullptr ? 0 : sqlite3_column_bytes16(row, column) / sizeof(WCHAR);
    // With 512-unit fields, a 600-unit text keeps 511 units, or 510 when unit 510 is a high
    // surrogate.
    if (length > ZQSDB_TEXT_CHARS - 1) {
        length = ZQSDB_TEXT_CHARS - 1;
        const WCHAR last = text[length - 1];
        if (last >= 0xD800 && last <= 0xDBFF) {
            --length;  // keep a surrogate pair whole
        }
    }
    for (size_t i = 0; i < length; ++i) {
        field[i] = text[i];
    }
    field[length] = 0;
}

}  // namespace kv::statedb
