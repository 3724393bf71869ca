/*
 * Runs the state database's statements with a fixed number of attempts and random pauses between
 * them. Each retried step makes its own PauseSequence through NewPauseSequence, runs its
 * statement, query or transaction, and calls PauseBeforeNextAttempt after a failure. A pause goes
 * to the hook a test installed with SetRetryPause, or else sleeps on the machine clock. The hook
 * is shared by the whole process and is read again at every pause.
 */
#include "retry.h"

#include <kvStateDb.h>

#include "machine_clock.h"

#include <win32/process.h>
#include <win32/sync.h>
#include <win32/time.h>

#include <atomic>

namespace kv::statedb {
namespace {

struct PauseHook {
    RetryPause pause;
    void* context;
};

// Null means the real pause. Otherwise it points at g_hookSlot, the one place where a hook's
// function and context are stored.
std::atomic<PauseHook*> g_pauseHook{nullptr};
PauseHook g_hookSlot;

// The hook gets the pause length and its context and decides what happens instead of the sleep.
void Pause(DWORD milliseconds) {
    PauseHook* hook = g_pauseHook.load();
    if (hook != nullptr) {
        hook->pause(milliseconds, hook->context);
    } else {
        SleepOnMachineClock(milliseconds);
    }
}

}  // namespace

// Writers that fail in the same second, in one process or in several, must not
// share a pause sequence, or they would retry in step and meet again at every
// attempt: the seed mixes the clock with the process, the thread and a count
// of the sequences this process has made.
PauseSequence NewPauseSequence() {
    // Counts the sequences this process has made, so two made by one thread within the same tick
    // still get different seeds.
    static std::atomic<UINT32> made{0};
    UINT64 mixed = static_cast<UINT64>(MachineClockSeconds());
    // Each input is folded in by a multiply and an add. The shifts and the second multiply then
    // spread the high bits down, and the two 32-bit halves are combined into the seed.
    mixed = mixed * 0x9E3779B97F4A7C15ull + GetCurrentProcessId();
    mixed = mixed * 0x9E3779B97F4A7C15ull + GetCurrentThreadId();
    mixed = mixed * 0x9E3779B97F4A7C15ull + GetTickCount64();
    mixed = mixed * 0x9E3779B97F4A7C15ull + made.fetch_add(1);
    mixed ^= mixed >> 31;
    mixed *= 0xBF58476D1CE4E5B9ull;
    mixed ^= mixed >> 29;
    return PauseSequence(static_cast<UINT32>(mixed ^ (mixed >> 32)));
}

void PauseBeforeNextAttempt(PauseSequence& pauses) {
    Pause(pauses.Next());
}

void SetRetryPause(RetryPause pause, void* context) {
    if (pause == nullptr) {
        g_pauseHook.store(nullptr);
        return;
    }
    g_hookSlot = {pause, context};
    g_pauseHook.store(&g_hookSlot);
}

DWORD PauseSequence::Next() {
    // A linear congruential step whose bits 16 to 30 give r from 0 to 32767. So r = 0 gives 500
    // ms, r = 16384 gives 500 + 750 = 1250 ms, and r = 32767 gives 500 + 49150500 / 32768 = 1999
    // ms. The largest product fits in 32 bits.
    state_ = state_ * 214013u + 2531011u;
    const UINT32 r = (state_ >> 16) & 0x7FFFu;
    return kShortestPauseMs + r * kPauseSpreadMs / 32768u;
}

DWORD ExecWithRetry(sqlite3* db, const WCHAR* sql, SqlValues values, int* changes) {
    if (changes != nullptr) {
        *changes = 0;
    }
    PauseSequence pauses = NewPauseSequence();
    // Any failure is retried, not only a busy file, and a pause also follows the third failed
    // attempt before 30067 is returned.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const RunResult result = RunStatement(db, sql, values);
        if (result.rc == SQLITE_OK) {
            if (changes != nullptr) {
                *changes = result.changes;
            }
            return ZQSDB_SUCCESS;
        }
        PauseBeforeNextAttempt(pauses);
    }
    return ZQSDB_DB_SQL_TIMEOUT;
}

namespace {

int RunTransaction(sqlite3* db, const std::function<int()>& statements) {
    // Held for the whole attempt, so no other thread's statement on this connection runs between
    // BEGIN and COMMIT.
    ConnectionLock lock(db);
    // IMMEDIATE takes the write lock at once. If it cannot, nothing was begun, so the code returns
    // without a rollback.
    int rc = RunStatement(db, u"BEGIN IMMEDIATE", {}).rc;
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = statements();
    if (rc == SQLITE_OK) {
        rc = RunStatement(db, u"COMMIT", {}).rc;
    }
    // A failed statement may have ended the transaction itself; a commit that
    // found the file busy leaves it open.
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) {
        // The attempt reports the earlier failure code whatever the rollback gives.
        Exec16(db, u"ROLLBACK");
    }
    return rc;
}

}  // namespace

DWORD TransactionWithRetry(sqlite3* db, const std::function<int()>& statements) {
    PauseSequence pauses = NewPauseSequence();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (RunTransaction(db, statements) == SQLITE_OK) {
            return ZQSDB_SUCCESS;
        }
        PauseBeforeNextAttempt(pauses);
    }
    return ZQSDB_DB_SQL_TIMEOUT;
}

namespace {

int QueryFirstRowWithAttempts(sqlite3* db, const WCHAR* sql, SqlValues values,
                              const std::function<void(sqlite3_stmt*)>& onRow,
                              bool pauseAfterLast) {
    PauseSequence pauses = NewPauseSequence();
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        rc = QueryFirstRow(db, sql, values, onRow);
        // A row, an empty result or any other error ends the loop at once; only a busy or locked
        // file is tried again.
        if (!IsBusy(rc)) {
            return rc;
        }
        // With pauseAfterLast false, three busy attempts make two pauses; with it true, they make
        // three.
        if (pauseAfterLast || attempt + 1 < kAttempts) {
            PauseBeforeNextAttempt(pauses);
        }
    }
    return rc;
}

}  // namespace

int QueryFirstRowWithRetry(sqlite3* db, const WCHAR* sql, SqlValues values,
                           const std::function<void(sqlite3_stmt*)>& onRow) {
    return QueryFirstRowWithAttempts(db, sql, values, onRow, false);
}

int QueryFirstRowWithWriteRetry(sqlite3* db, const WCHAR* sql, SqlValues values,
                                const std::function<void(sqlite3_stmt*)>& onRow) {
    return QueryFirstRowWithAttempts(db, sql, values, onRow, true);
}

}  // namespace kv::statedb
