// Private values: one entry per name in winserv or gui.
#include "database_fixture.h"

#include <thread>

namespace kv::statedb::testing {
namespace {

using PrivateValues = DatabaseTest;

// Removing with a null value when no entry exists still returns success, and the count shows that
// no row was added.
TEST_F(PrivateValues, RemovingAnAbsentNameWritesNothing) {
    EXPECT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr));
    EXPECT_EQ(Query("SELECT count(*) FROM winserv"), std::vector<std::string>{"0"});
}

TEST_F(PrivateValues, SetReplaceAndRemove) {
    // Filled with junk so the next checks can show that an absent read empties the buffer instead
    // of leaving it as it was.
    WCHAR value[ZQSDB_TEXT_CHARS] = u"junk";
    EXPECT_EQ(ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, value),
              ZQSDB_DB_PRIVATE_ABSENT);
    EXPECT_EQ(value[0], 0);
    // A null buffer is accepted, and the result code alone reports whether the entry exists.
    EXPECT_EQ(ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, nullptr),
              ZQSDB_DB_PRIVATE_ABSENT);

    // Setting the same name twice replaces the value instead of adding a second row: the query
    // returns only the row with "2".
    EXPECT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, u"1"));
    EXPECT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, u"2"));
    EXPECT_EQ(Query("SELECT name, value FROM winserv"), std::vector<std::string>{"KVW_DBG_LOG|2"});
    EXPECT_EQ(0u, ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, nullptr));
    EXPECT_EQ(0u, ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, value));
    EXPECT_EQ(std::u16string(value), u"2");

    // A null value removes the entry.
    EXPECT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, nullptr));
    EXPECT_EQ(ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_DBG_LOG, nullptr),
              ZQSDB_DB_PRIVATE_ABSENT);
}

TEST_F(PrivateValues, TablesAreKeptApartAndOnlyTheTwoAreAccepted) {
    EXPECT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_GUI, KVW_CIB_PAUSE, u"Y"));
    EXPECT_EQ(ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr),
              ZQSDB_DB_PRIVATE_ABSENT);
    EXPECT_EQ(0u, ZQSDB_getprivate(db_, ZQSDB_TABLE_GUI, KVW_CIB_PAUSE, nullptr));
    // Any table text other than the two exact lowercase names fails on set and reads as absent,
    // including a different case, appended SQL and the empty string.
    for (const char16_t* table : {u"config", u"WINSERV", u"winserv; DROP TABLE gui", u""}) {
        EXPECT_EQ(ZQSDB_setprivate(db_, table, KVW_CIB_PAUSE, u"Y"), ZQSDB_DB_UPDATE_FAIL);
        EXPECT_EQ(ZQSDB_getprivate(db_, table, KVW_CIB_PAUSE, nullptr), ZQSDB_DB_PRIVATE_ABSENT);
    }
    // A dropped gui table would lower this count, so the appended text was not run as a statement.
    EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"8"});
}

// Two programs, each with its own connection, set the same absent value at
// the same moment: one entry results.
TEST_F(PrivateValues, TwoWritersSettingAnAbsentNameInsertItOnce) {
    // A second handle on the same file, so the two writers use separate connections.
    ZQSDB_DBHANDLE other = nullptr;
    ASSERT_EQ(0u, ZQSDB_openDB(path_.c_str(), &other));
    for (int round = 0; round < 6; ++round) {
        // Each round starts with the entry absent, so both concurrent sets try to create it.
        ASSERT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, nullptr));
        DWORD first = 99;
        DWORD second = 99;
        std::thread a(
            [&] { first = ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, u"Y"); });
        std::thread b(
            [&] { second = ZQSDB_setprivate(other, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, u"Y"); });
        a.join();
        b.join();
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(second, 0u);
        // Both writers report success, yet only one row exists, so the later set must not add a
        // duplicate; the round number labels a failure.
        EXPECT_EQ(Query("SELECT count(*) FROM winserv"), std::vector<std::string>{"1"}) << round;
    }
    ZQSDB_closeDB(&other);
}

}  // namespace
}  // namespace kv::statedb::testing
