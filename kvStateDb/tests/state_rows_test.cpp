// The rows of a worker's state written together: one transaction on the file,
// so that a reader, or a start after a power cut, finds them all or none.
#include "database_fixture.h"
#include "lock_holder_process.h"

#include <win32/wtext.h>

#include <memory>

namespace kv::statedb::testing {
namespace {

// What stands in the file's way when the rows are written.
enum class Obstacle {
    None,
    StateRowRefused,           // the file refuses the state row (the last one written)
    LockReleasedAtFirstPause,  // another process holds the file for a moment
    LockHeldThroughout,        // another process holds it through every attempt
};

// A case gives the obstacle to place, the code setstaterows must return, and the number of pauses
// it must make.
struct TogetherCase {
    const char* what;
    Obstacle obstacle;
    DWORD code;
    size_t pauses;
};

// The fixture opens the database through DatabaseTest. GetParam supplies the obstacle for each
// case.
class OneWriteOfStateRows : public DatabaseTest,
                            public ::testing::WithParamInterface<TogetherCase> {
protected:
    void PlaceObstacle() {
        switch (GetParam().obstacle) {
            case Obstacle::None:
                break;
            case Obstacle::StateRowRefused:
                // The trigger aborts every update of the state row, so the write fails at its last
                // row, after bsi and cib are already written in the transaction.
                Execute(
                    "CREATE TRIGGER refuse BEFORE UPDATE ON state "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
                // A refused row is still retried: the cases below expect three pauses before
                // ZQSDB_DB_UPDATE_FAIL, and this hook does nothing at each of them.
                onPause_ = [](DWORD) {};
                break;
            case Obstacle::LockReleasedAtFirstPause:
            case Obstacle::LockHeldThroughout: {
                // The lock is taken on the same file the fixture's handle has open.
                holder_ = std::make_unique<LockHolderProcess>(folder_.File("KVAgent.db").string());
                ASSERT_TRUE(holder_->WaitLocked());
                const bool release = GetParam().obstacle == Obstacle::LockReleasedAtFirstPause;
                onPause_ = [this, release](DWORD) {
                    if (release) {
                        // Freeing the lock at the first pause lets the next attempt write, so this
                        // case expects one pause and code 0.
                        ASSERT_TRUE(holder_->Release());
                    }
                };
                break;
            }
        }
    }
    // The lock is freed before the base TearDown runs, including when a failed ASSERT skipped the
    // test's own release.
    void TearDown() override {
        if (holder_ != nullptr) {
            holder_->Release();
            holder_.reset();
        }
        DatabaseTest::TearDown();
    }

    std::unique_ptr<LockHolderProcess> holder_;
};

TEST_P(OneWriteOfStateRows, WritesEveryRowGivenOrNone) {
    // These are the three new-file rows joined in order: 6 state columns, 11 bsi columns and 6 cib
    // columns.
    const char* const kBefore = "0|0|0|0|0|0|0|0|0|0|0|0|0|QM|QM|QM|0|0|0|0|0|QM|0";
    ASSERT_EQ(Query("SELECT * FROM state, bsi, cib"), std::vector<std::string>{kBefore});
    // An ASSERT that fails inside PlaceObstacle only returns from the helper, so this stops the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(PlaceObstacle());

    DbStateRow state{ZQSDB_STATEMAN_CIB, 1, 0, 0, 0, 0};
    DbCibRow cib{ZQSDB_STATECIB_ACT, 1, 0, 0, {}, 13393526400ull};
    KvWcsCopy(cib.lastsync, ZQSDB_TEXT_CHARS, u"10:00, 01.06.2025");
    DbBsiRow bsi{};
    bsi.state = ZQSDB_STATEBSI_COMPLETED;
    bsi.bsitype = ZQSDB_STATEBSITYPE_PROTECT;
    bsi.percent = 100;
    for (WCHAR* text : {bsi.elapsed, bsi.eta, bsi.lastsnap}) {
        KvWcsCopy(text, ZQSDB_TEXT_CHARS, u"QM");
    }
    // All three rows go in one call. Pauses() reports the pauses made during this write, which
    // must match the case.
    EXPECT_EQ(ZQSDB_setstaterows(db_, &state, &bsi, &cib), GetParam().code);
    EXPECT_EQ(Pauses().size(), GetParam().pauses);
    // The lock is freed before the rows are queried, so that the read is not blocked.
    if (holder_ != nullptr) {
        ASSERT_TRUE(holder_->Release());
    }

    const std::vector<std::string> rows = Query("SELECT * FROM state, bsi, cib");
    // On a failure the joined row must equal kBefore, so the bsi and cib rows that were written
    // before the refused state row were rolled back with it.
    if (GetParam().code == 0) {
        EXPECT_EQ(rows, std::vector<std::string>{
                            "1|1|0|0|0|0|4|0|0|0|2|100|0|QM|QM|QM|0|1|1|0|0|10:00, 01.06.2025|"
                            "13393526400"});
    } else {
        EXPECT_EQ(rows, std::vector<std::string>{kBefore});
    }
    // Nothing of the transaction stays behind: the connection writes on.
    Execute("DROP TRIGGER IF EXISTS refuse");
    // This single-row write succeeds and reads back 7 through the fixture's query. That shows the
    // connection has no transaction left open from the failed write.
    EXPECT_EQ(0u, ZQSDB_setthread(db_, ZQSDB_ROW_BSI, 7));
    EXPECT_EQ(Query("SELECT thread FROM bsi"), std::vector<std::string>{"7"});
}

// A refused state row and a lock held throughout both end in ZQSDB_DB_UPDATE_FAIL after 3 pauses.
// A lock freed at the first pause succeeds after 1.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, OneWriteOfStateRows,
    ::testing::Values(
        TogetherCase{"nothing", Obstacle::None, 0, 0},
        TogetherCase{"state_row_refused", Obstacle::StateRowRefused, ZQSDB_DB_UPDATE_FAIL, 3},
        TogetherCase{"lock_released_at_first_pause", Obstacle::LockReleasedAtFirstPause, 0, 1},
        TogetherCase{"lock_held_throughout", Obstacle::LockHeldThroughout, ZQSDB_DB_UPDATE_FAIL,
                     3}),
    [](const ::testing::TestParamInfo<TogetherCase>& param) { return param.param.what; });

using OneWriteRowChoice = DatabaseTest;

// Any of the three rows may be left out of setstaterows, but a call with none of them, or with a
// null handle, is refused.
TEST_F(OneWriteRowChoice, AnyOfTheRowsMayBeLeftOutButNotAll) {
    DbStateRow state{ZQSDB_STATEMAN_BSI, 0, 0, 0, 0, 0};
    EXPECT_EQ(0u, ZQSDB_setstaterows(db_, &state, nullptr, nullptr));
    DbCibRow cib{ZQSDB_STATECIB_ERROR, 0, 106, 106, {}, 0};
    KvWcsCopy(cib.lastsync, ZQSDB_TEXT_CHARS, u"QM");
    EXPECT_EQ(0u, ZQSDB_setstaterows(db_, nullptr, nullptr, &cib));
    // The state row written by the first call and the cib row written by the second both stand.
    // This shows that the second call, which left the state row out, did not touch it.
    EXPECT_EQ(Query("SELECT state.state, cib.state, cib.errcode1 FROM state, cib"),
              std::vector<std::string>{"2|5|106"});
    EXPECT_EQ(ZQSDB_setstaterows(db_, nullptr, nullptr, nullptr), ZQSDB_DB_UPDATE_FAIL);
    EXPECT_EQ(ZQSDB_setstaterows(nullptr, &state, nullptr, &cib), ZQSDB_DB_UPDATE_FAIL);
}

}  // namespace
}  // namespace kv::statedb::testing
