// The write step of the state database. No busy time-out is set on a
// connection: when another process holds the file, a statement is tried up to
// three times with a random pause of 500 to 1999 ms after each failure.
#pragma once

#include "sql_statement.h"

#include <kv/win_types.h>

namespace kv::statedb {

constexpr int kAttempts = 3;
constexpr DWORD kShortestPauseMs = 500;
constexpr DWORD kPauseSpreadMs = 1500;

// Pauses between attempts. The real pause sleeps on the machine clock; tests
// put their own in place to decide what happens between two attempts.
using RetryPause = void (*)(DWORD milliseconds, void* context);
void SetRetryPause(RetryPause pause, void* context);  // null restores the real pause

// The pauses of one retried statement: a generator of 15-bit numbers (0 to
// 32767, whatever the C library's RAND_MAX), each number r giving
// 500 + r * 1500 / 32768 milliseconds.
class PauseSequence {
public:
    explicit PauseSequence(UINT32 seed) : state_(seed) {}
    DWORD Next();

private:
    UINT32 state_;
};

// The pauses of a new retried step, seeded apart from every other step's, and
// one pause between two of its attempts.
PauseSequence NewPauseSequence();
void PauseBeforeNextAttempt(PauseSequence& pauses);

// Runs a statement that changes the file: 0 on success, else 30067 after three
// failed attempts, each followed by a pause. changes: rows changed, may be null.
DWORD ExecWithRetry(sqlite3* db, const WCHAR* sql, SqlValues values, int* changes = nullptr);

// Runs several statements as one transaction, with the same attempts: each
// attempt begins an immediate transaction, runs `statements` (SQLITE_OK, or
// the code of the first statement that failed) and commits. A failed attempt
// is rolled back whole, so the file holds every change or none, and is followed
// by its pause. The connection is held for the length of an attempt: a thread
// sharing it waits and none of its statements joins the transaction. 0 on
// success, else 30067.
DWORD TransactionWithRetry(sqlite3* db, const std::function<int()>& statements);

// Runs a query with the same attempts, retrying only while the file is busy or
// locked. Returns as QueryFirstRow.
int QueryFirstRowWithRetry(sqlite3* db, const WCHAR* sql, SqlValues values,
                           const std::function<void(sqlite3_stmt*)>& onRow);

// The same query with the write step's timing: the pause also follows the
// third attempt that found the file busy or locked.
int QueryFirstRowWithWriteRetry(sqlite3* db, const WCHAR* sql, SqlValues values,
                                const std::function<void(sqlite3_stmt*)>& onRow);

}  // namespace kv::statedb
