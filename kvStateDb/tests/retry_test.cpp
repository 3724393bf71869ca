// Writes and reads that meet the file locked by another process.
#include "database_fixture.h"
#include "lock_holder_process.h"

#include <algorithm>

namespace kv::statedb::testing {
namespace {

// Over 3000 seeds, with three pauses from each, the shortest pause must lie in 500 to 509 and the
// longest in 1991 to 1999, so both ends of the range are reached but never crossed.
TEST(PauseSequence, EveryPauseLiesBetween500And1999Milliseconds) {
    DWORD shortest = 0xFFFFFFFF;
    DWORD longest = 0;
    for (UINT32 seed = 0; seed < 3000; ++seed) {
        PauseSequence pauses(seed * 7919u);
        for (int i = 0; i < 3; ++i) {
            const DWORD pause = pauses.Next();
            shortest = std::min(shortest, pause);
            longest = std::max(longest, pause);
        }
    }
    EXPECT_GE(shortest, 500u);
    EXPECT_LT(shortest, 510u);
    EXPECT_LE(longest, 1999u);
    EXPECT_GT(longest, 1990u);
}

// Writers that fail at the same moment must not retry in step: sequences made
// one after the other, as two threads of one program make them in the same
// second, take different pauses.
TEST(PauseSequence, SequencesMadeInTheSameSecondDiffer) {
    std::vector<DWORD> firstPauses;
    for (int i = 0; i < 8; ++i) {
        PauseSequence pauses = NewPauseSequence();
        // Packs the first two pauses into one number; each pause is below 10000, so 612 and 1450
        // give 6121450 and distinct pairs give distinct numbers.
        firstPauses.push_back(pauses.Next() * 10000u + pauses.Next());
    }
    std::sort(firstPauses.begin(), firstPauses.end());
    // After sorting, unique returns end only if no two of the eight sequences began with the same
    // pair.
    EXPECT_EQ(std::unique(firstPauses.begin(), firstPauses.end()), firstPauses.end());
}

// SetUp writes a winserv entry before the other process takes the lock, so the read tests have a
// present value to find; onPause_ decides what happens at each retry pause.
class LockedByAnotherProcess : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, u"Y"));
        holder_ = std::make_unique<LockHolderProcess>(folder_.File("KVAgent.db").string());
        // The lock must be confirmed before any test body runs, so each first attempt meets it.
        ASSERT_TRUE(holder_->WaitLocked());
    }
    void TearDown() override {
        holder_.reset();
        DatabaseTest::TearDown();
    }
    // The other process ends its transaction during the first pause.
    void ReleaseAtFirstPause() {
        // Release sends its line only once and later calls return the stored result, so only the
        // first pause changes anything.
        onPause_ = [this](DWORD) { ASSERT_TRUE(holder_->Release()); };
    }
    void NeverRelease() {
        onPause_ = [](DWORD) {};
    }

    std::unique_ptr<LockHolderProcess> holder_;
};

TEST_F(LockedByAnotherProcess, WriteSucceedsOnItsSecondAttempt) {
    ReleaseAtFirstPause();
    DbStateRow state{2, 1, 0, 0, 0, 0};
    EXPECT_EQ(0u, ZQSDB_setstate(db_, &state));
    const auto pauses = Pauses();
    // Exactly one pause was recorded: the first attempt failed, the pause released the lock, and
    // the second attempt wrote the row.
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_GE(pauses[0], 500u);
    EXPECT_LE(pauses[0], 1999u);
    EXPECT_EQ(Query("SELECT state, thread FROM state"), std::vector<std::string>{"2|1"});
}

TEST_F(LockedByAnotherProcess, LockHeldThroughAllAttemptsGivesTheExportsCode) {
    NeverRelease();
    DbStateRow state{2, 1, 0, 0, 0, 0};
    EXPECT_EQ(ZQSDB_setstate(db_, &state), ZQSDB_DB_UPDATE_FAIL);
    EXPECT_EQ(Pauses().size(), 3u);  // the pause follows the third failure too
    // Each export reports its own failure code while the lock is still held.
    EXPECT_EQ(ZQSDB_resetstate(db_, 1), ZQSDB_DB_SQL_RESET_FAIL);
    EXPECT_EQ(ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr),
              ZQSDB_DB_UPDATE_FAIL);
    ASSERT_TRUE(holder_->Release());
    // After the release, the state is still 0 and the winserv entry is still there, so none of the
    // failed writes took effect.
    EXPECT_EQ(Query("SELECT state FROM state"), std::vector<std::string>{"0"});
    EXPECT_EQ(Query("SELECT count(*) FROM winserv"), std::vector<std::string>{"1"});
}

TEST_F(LockedByAnotherProcess, ReadRetriesAndFindsAPresentValue) {
    ReleaseAtFirstPause();
    WCHAR value[ZQSDB_TEXT_CHARS];
    EXPECT_EQ(0u, ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, value));
    EXPECT_EQ(std::u16string(value), u"Y");
    EXPECT_EQ(Pauses().size(), 1u);
}

TEST_F(LockedByAnotherProcess, RowReadRetries) {
    ReleaseAtFirstPause();
    DbConfigRow config;
    EXPECT_EQ(0u, ZQSDB_getconfig(db_, &config));
    EXPECT_EQ(std::u16string(config.server), u"QM");
}

TEST_F(LockedByAnotherProcess, ReadsStillFailingAfterTheirAttemptsKeepTheirCodes) {
    NeverRelease();
    // SetUp wrote this entry, yet a read that never gets past the lock reports it as absent.
    EXPECT_EQ(ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr),
              ZQSDB_DB_PRIVATE_ABSENT);
    DbStateRow state;
    DbBsiRow bsi;
    DbCibRow cib;
    // Row reads that keep failing report ZQSDB_DB_GETDATA_FAIL instead.
    EXPECT_EQ(ZQSDB_getstate(db_, &state, &bsi, &cib), ZQSDB_DB_GETDATA_FAIL);
}

}  // namespace
}  // namespace kv::statedb::testing
