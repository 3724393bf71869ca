// Reading and writing the row tables.
#include "database_fixture.h"

#include <win32/wtext.h>

#include <cstring>
#include <thread>

namespace kv::statedb::testing {
namespace {

using Rows = DatabaseTest;

// Quotes, semicolons, SQL words and text beyond ASCII.
const char16_t kAwkwardText[] =
    u"it's \"quoted\"; DROP TABLE config; --' OR '1'='1' /* \u00E9\u4E2D\U0001F600 */";

// Copies text into one fixed-size WCHAR field, bounded by ZQSDB_TEXT_CHARS, so that every text
// column in a test can be given the same value with one call.
void Fill(WCHAR* field, const char16_t* text) {
    KvWcsCopy(field, ZQSDB_TEXT_CHARS, text);
}

// Every write that takes text (setconfig, setoption, setbsi, setcib, setprivate) must store the
// quotes, semicolons, comment marks and non-ASCII characters as plain values. The final count of
// sqlite_master entries shows that no part of the text ran as a statement.
TEST_F(Rows, AwkwardTextsRoundTripThroughEveryWrite) {
    DbConfigRow config{};
    // Reading the row first gives the numeric fields their stored values, so only the text fields
    // below differ from what is already in the file.
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &config));
    Fill(config.client, kAwkwardText);
    Fill(config.server, kAwkwardText);
    Fill(config.cid, kAwkwardText);
    Fill(config.disk, kAwkwardText);
    Fill(config.langui, kAwkwardText);
    ASSERT_EQ(0u, ZQSDB_setconfig(db_, &config));
    // langui is a column of the option table, not of config, so setoption must run as well before
    // langui can round-trip.
    ASSERT_EQ(0u, ZQSDB_setoption(db_, &config));
    DbBsiRow bsi{};
    Fill(bsi.elapsed, kAwkwardText);
    Fill(bsi.eta, kAwkwardText);
    Fill(bsi.lastsnap, kAwkwardText);
    ASSERT_EQ(0u, ZQSDB_setbsi(db_, &bsi));
    DbCibRow cib{};
    Fill(cib.lastsync, kAwkwardText);
    ASSERT_EQ(0u, ZQSDB_setcib(db_, &cib));
    // Both the name and the value of the private pair are awkward, so the name lookup in
    // getprivate below also has to match the awkward text exactly.
    ASSERT_EQ(0u, ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, kAwkwardText, kAwkwardText));

    DbConfigRow readConfig;
    DbStateRow readState;
    DbBsiRow readBsi;
    DbCibRow readCib;
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &readConfig));
    // One getstate call fills the state, bsi and cib structs together. The bsi and cib text fields
    // are checked together with the config fields in the loop below.
    ASSERT_EQ(0u, ZQSDB_getstate(db_, &readState, &readBsi, &readCib));
    for (const WCHAR* field :
         {readConfig.client, readConfig.server, readConfig.cid, readConfig.disk, readConfig.langui,
          readBsi.elapsed, readBsi.eta, readBsi.lastsnap, readCib.lastsync}) {
        EXPECT_EQ(std::u16string(field), kAwkwardText);
    }
    WCHAR value[ZQSDB_TEXT_CHARS];
    ASSERT_EQ(0u, ZQSDB_getprivate(db_, ZQSDB_TABLE_WINSERV, kAwkwardText, value));
    EXPECT_EQ(std::u16string(value), kAwkwardText);
    // A new file has 8 tables, as the schema tests show. A DROP TABLE or other statement run from
    // the text would change this count.
    EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"8"});
}

// Extreme values at both ends of the 32-bit unsigned, 32-bit signed and 64-bit ranges must keep
// their value through both the write and the read.
TEST_F(Rows, NumbersKeepTheirWidthAndSign) {
    DbConfigRow config{};
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &config));
    // The all-ones unsigned value, -1 and INT32_MIN share bit patterns. The SQL check below shows
    // that syncint is stored as 4294967295, not as -1.
    config.syncint = 4294967295u;
    config.compress = -1;
    config.crypt = INT32_MIN;
    ASSERT_EQ(0u, ZQSDB_setoption(db_, &config));
    // The whole struct is compared byte for byte by the memcmp below, so the -1 among these fields
    // must come back with the same bits.
    DbStateRow state{2, 1, 0, -1, 1, 1};
    ASSERT_EQ(0u, ZQSDB_setstate(db_, &state));
    DbBsiRow bsi{};
    bsi.errcode1 = 4294967295u;
    bsi.errcode2 = INT32_MIN;
    // The 64-bit values have the top bit set. Read back, they must equal the written bit patterns,
    // not some value cut or changed by a signed conversion.
    bsi.bytes = 0xFFFFFFFFFFFFFFFFull;
    bsi.lastsnapsec = 0x8000000000000005ull;
    ASSERT_EQ(0u, ZQSDB_setbsi(db_, &bsi));
    DbCibRow cib{};
    cib.errcode2 = -5;
    // 13'300'000'000 is larger than any 32-bit value, so a 32-bit step anywhere on the write or
    // read path would change it.
    cib.lastsyncsec = 13'300'000'000ull;
    ASSERT_EQ(0u, ZQSDB_setcib(db_, &cib));

    // This checks the stored form directly in SQL, not only the round trip: syncint is stored
    // unsigned, while compress and crypt are stored signed.
    EXPECT_EQ(Query("SELECT syncint, compress, crypt FROM option"),
              std::vector<std::string>{"4294967295|-1|-2147483648"});
    DbConfigRow readConfig;
    DbStateRow readState;
    DbBsiRow readBsi;
    DbCibRow readCib;
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &readConfig));
    ASSERT_EQ(0u, ZQSDB_getstate(db_, &readState, &readBsi, &readCib));
    EXPECT_EQ(readConfig.syncint, 4294967295u);
    EXPECT_EQ(readConfig.compress, -1);
    EXPECT_EQ(readConfig.crypt, INT32_MIN);
    EXPECT_EQ(0, std::memcmp(&readState, &state, sizeof state));
    EXPECT_EQ(readBsi.errcode1, 4294967295u);
    EXPECT_EQ(readBsi.errcode2, INT32_MIN);
    EXPECT_EQ(readBsi.bytes, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(readBsi.lastsnapsec, 0x8000000000000005ull);
    EXPECT_EQ(readCib.errcode2, -5);
    EXPECT_EQ(readCib.lastsyncsec, 13'300'000'000ull);
}

// setthread picks one of the three rows by its selector and writes only that row's thread column.
// A selector outside the three is refused and writes nothing.
TEST_F(Rows, SetThreadWritesOnlyTheThreadColumnOfTheChosenRow) {
    const std::pair<DWORD, const char*> selectors[] = {
        {ZQSDB_ROW_STATE, "SELECT thread, state FROM state"},
        {ZQSDB_ROW_BSI, "SELECT thread, state FROM bsi"},
        {ZQSDB_ROW_CIB, "SELECT thread, state FROM cib"},
    };
    for (const auto& [row, sql] : selectors) {
        // Each chosen row gets thread 1, and its state column keeps the 0 of a new file. This
        // shows that only the thread column was written.
        EXPECT_EQ(0u, ZQSDB_setthread(db_, row, 1));
        EXPECT_EQ(Query(sql), std::vector<std::string>{"1|0"}) << sql;
    }
    const auto before = Query("SELECT * FROM state, bsi, cib");
    // 0 and 4 are not among the selectors above. Both are refused with ZQSDB_DB_UPDATE_FAIL.
    EXPECT_EQ(ZQSDB_setthread(db_, 0, 7), ZQSDB_DB_UPDATE_FAIL);
    EXPECT_EQ(ZQSDB_setthread(db_, 4, 7), ZQSDB_DB_UPDATE_FAIL);
    // The joined snapshot of all three rows shows that neither refused call changed any row.
    EXPECT_EQ(Query("SELECT * FROM state, bsi, cib"), before);
}

// setstateflag writes only the one flag column it names. Every other column keeps what setstate
// stored.
TEST_F(Rows, ClearingOneStateFlagKeepsTheColumnsTheServiceWrote) {
    DbStateRow state{2, 1, 1, 1, 1, 1};
    ASSERT_EQ(0u, ZQSDB_setstate(db_, &state));
    // Only ungrace (the third column) goes to 0: "2|1|1|1|1|1" becomes "2|1|0|1|1|1".
    EXPECT_EQ(0u, ZQSDB_setstateflag(db_, ZQSDB_FLAG_UNGRACE, 0));
    EXPECT_EQ(Query("SELECT * FROM state"), std::vector<std::string>{"2|1|0|1|1|1"});
    EXPECT_EQ(0u, ZQSDB_setstateflag(db_, ZQSDB_FLAG_RECOVERED, 0));
    EXPECT_EQ(0u, ZQSDB_setstateflag(db_, ZQSDB_FLAG_PHYDISKCHG, 0));
    EXPECT_EQ(Query("SELECT * FROM state"), std::vector<std::string>{"2|1|0|0|0|1"});
    // Only the flag constants are accepted. A non-flag column, a name in another case, text
    // carrying SQL, and the empty string are each refused. The unchanged row afterwards shows that
    // none of them wrote.
    for (const char16_t* other : {u"readerr", u"state", u"UNGRACE", u"ungrace = 1; --", u""}) {
        EXPECT_EQ(ZQSDB_setstateflag(db_, other, 5), ZQSDB_DB_UPDATE_FAIL);
    }
    EXPECT_EQ(Query("SELECT * FROM state"), std::vector<std::string>{"2|1|0|0|0|1"});
}

// A worker of the service writes its copy of the state row, read before the
// agent cleared the start-up's flags: the flags stay cleared, the manager
// state, thread and read-error columns and the other row are written, in one
// transaction as the whole-row write.
TEST_F(Rows, WorkerRowsLeaveTheStateFlagsAsStored) {
    // The first write is a whole-row write. It stores all three flags as 1 and readerr as 0.
    DbStateRow workerCopy{1, 1, 1, 1, 1, 0};
    ASSERT_EQ(0u, ZQSDB_setstaterows(db_, &workerCopy, nullptr, nullptr));
    // The agent then clears the three start-up flags in the file. The worker's copy still holds 1
    // in each of them.
    ASSERT_EQ(0u, ZQSDB_setstateflag(db_, ZQSDB_FLAG_UNGRACE, 0));
    ASSERT_EQ(0u, ZQSDB_setstateflag(db_, ZQSDB_FLAG_RECOVERED, 0));
    ASSERT_EQ(0u, ZQSDB_setstateflag(db_, ZQSDB_FLAG_PHYDISKCHG, 0));

    workerCopy.state = 2;
    workerCopy.readerr = 1;
    DbCibRow cib{};
    cib.state = 2;
    cib.errcode1 = 153;
    // setworkerrows takes state, thread and readerr from the copy but keeps the cleared flags: the
    // row becomes "2|1|0|0|0|1", not "2|1|1|1|1|1". The cib row is written in the same call.
    EXPECT_EQ(0u, ZQSDB_setworkerrows(db_, &workerCopy, nullptr, &cib));
    EXPECT_EQ(Query("SELECT * FROM state"), std::vector<std::string>{"2|1|0|0|0|1"});
    EXPECT_EQ(Query("SELECT state, errcode1 FROM cib"), std::vector<std::string>{"2|153"});
    DbBsiRow bsi{};
    bsi.state = 3;
    // When only the bsi row is given, the state row stays as the previous call left it.
    EXPECT_EQ(0u, ZQSDB_setworkerrows(db_, nullptr, &bsi, nullptr));
    EXPECT_EQ(Query("SELECT state FROM bsi"), std::vector<std::string>{"3"});
    EXPECT_EQ(Query("SELECT * FROM state"), std::vector<std::string>{"2|1|0|0|0|1"});
    // A call with no row at all, or with a null handle, is refused with ZQSDB_DB_UPDATE_FAIL.
    EXPECT_EQ(ZQSDB_setworkerrows(db_, nullptr, nullptr, nullptr), ZQSDB_DB_UPDATE_FAIL);
    EXPECT_EQ(ZQSDB_setworkerrows(nullptr, &workerCopy, nullptr, nullptr), ZQSDB_DB_UPDATE_FAIL);
}

TEST_F(Rows, ResetsRestoreTheirRows) {
    DbConfigRow config{};
    Fill(config.client, u"pc1");
    Fill(config.server, u"srv");
    Fill(config.cid, u"7");
    Fill(config.disk, u"10");
    Fill(config.langui, u"de");
    config.syncint = 2;
    ASSERT_EQ(0u, ZQSDB_setconfig(db_, &config));
    ASSERT_EQ(0u, ZQSDB_setoption(db_, &config));
    // resetcfg and resetopt put back the values a new file gets, which the schema tests list. The
    // joined row shows config's four columns followed by option's eight.
    EXPECT_EQ(0u, ZQSDB_resetcfg(db_));
    EXPECT_EQ(0u, ZQSDB_resetopt(db_));
    EXPECT_EQ(Query("SELECT * FROM config, option"),
              std::vector<std::string>{"qmqmqmqmqmqmqmqmqmqm|QM|QM|QM|10|0|-1|1|60|QM|0|0"});

    // With variant 1, the state row gets state 2 and thread 1, bsi gets state 1 and thread 1, and
    // cib gets thread 1. Every other column is set to its new-file value.
    EXPECT_EQ(0u, ZQSDB_resetstate(db_, 1));
    EXPECT_EQ(Query("SELECT * FROM state"), std::vector<std::string>{"2|1|0|0|0|0"});
    EXPECT_EQ(Query("SELECT * FROM bsi"), std::vector<std::string>{"1|1|0|0|0|0|0|QM|QM|QM|0"});
    EXPECT_EQ(Query("SELECT * FROM cib"), std::vector<std::string>{"0|1|0|0|QM|0"});
    // A variant-1 reset comes first each time, so the rows differ from the defaults before
    // variants 0 and 2 are checked. Both variants must return all three rows to the new-file
    // values.
    for (DWORD variant : {0u, 2u}) {
        ASSERT_EQ(0u, ZQSDB_resetstate(db_, 1));
        EXPECT_EQ(0u, ZQSDB_resetstate(db_, variant));
        EXPECT_EQ(Query("SELECT * FROM state, bsi, cib"),
                  std::vector<std::string>{"0|0|0|0|0|0|0|0|0|0|0|0|0|QM|QM|QM|0|0|0|0|0|QM|0"})
            << "variant " << variant;
    }
}

TEST_F(Rows, UpdateOfAMissingRowChangesNothing) {
    // The single state row is deleted, so every update of the state row below matches no row.
    Execute("DELETE FROM state");
    DbStateRow state{2, 1, 1, 1, 1, 1};
    // An update that matches no row still returns 0. The count check shows that it did not insert
    // a row either.
    EXPECT_EQ(0u, ZQSDB_setstate(db_, &state));
    EXPECT_EQ(0u, ZQSDB_setthread(db_, ZQSDB_ROW_STATE, 1));
    EXPECT_EQ(Query("SELECT count(*) FROM state"), std::vector<std::string>{"0"});
    // The read reports the missing row and still reads the others.
    DbBsiRow bsi;
    DbCibRow cib;
    Execute("UPDATE cib SET errcode1 = 121");
    // Before this call, errcode1 in cib is set to 121, and the state struct still holds the values
    // passed to setstate. The expectations below show the state fields zeroed, while the cib and
    // bsi values come from the file.
    EXPECT_EQ(ZQSDB_getstate(db_, &state, &bsi, &cib), ZQSDB_DB_GETDATA_FAIL);
    EXPECT_EQ(state.state, 0u);
    EXPECT_EQ(cib.errcode1, 121u);
    // "QM" is the new-file value of eta, so the bsi row was read from the file despite the earlier
    // failure.
    EXPECT_EQ(std::u16string(bsi.eta), u"QM");
}

TEST_F(Rows, UnreadableTableIsSkippedAndReported) {
    Execute("DROP TABLE option");
    DbConfigRow config;
    // Every byte is filled with a pattern, so any field the read leaves untouched would show it
    // instead of the expected values.
    std::memset(&config, 0x55, sizeof config);
    // The config table is still read, so server holds its stored value. The fields of the dropped
    // option table (syncint and langui) come back as 0 and empty text, and the call reports
    // ZQSDB_DB_GETDATA_FAIL.
    EXPECT_EQ(ZQSDB_getconfig(db_, &config), ZQSDB_DB_GETDATA_FAIL);
    EXPECT_EQ(std::u16string(config.server), u"QM");
    EXPECT_EQ(config.syncint, 0u);
    EXPECT_EQ(config.langui[0], 0);
}

TEST_F(Rows, StoredTextLongerThanAFieldIsCutTo511Characters) {
    // A stored text of 600 characters is longer than the field, so the read keeps the first 511.
    Execute("UPDATE config SET client = '" + std::string(600, 'a') + "'");
    // 510 characters and then a pair that would be split at the field's end.
    Execute("UPDATE config SET server = '" + std::string(510, 'b') + "\xF0\x9F\x98\x80'");
    DbConfigRow config;
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &config));
    EXPECT_EQ(std::u16string(config.client), std::u16string(511, u'a'));
    // Only 510 characters are kept, not 511, because the pair that does not fit whole is left out
    // completely.
    EXPECT_EQ(std::u16string(config.server), std::u16string(510, u'b'));
}

// The call lower-cases the stored client name. On a mixed-case name it returns
// ZQSDB_DB_UPDATE_FAIL, and the stored name is lower-case afterwards. On a name already
// lower-case, it returns 0.
TEST_F(Rows, ClientNameRepair) {
    DbConfigRow config{};
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &config));
    Fill(config.client, u"Office-PC");
    ASSERT_EQ(0u, ZQSDB_setconfig(db_, &config));
    EXPECT_EQ(ZQSDB_bugfix_LC(db_), ZQSDB_DB_UPDATE_FAIL);
    EXPECT_EQ(Query("SELECT client FROM config"), std::vector<std::string>{"office-pc"});
    EXPECT_EQ(ZQSDB_bugfix_LC(db_), 0u);

    // When the client is "QM", the call replaces it with the client value a new file starts with,
    // and returns 0.
    Fill(config.client, u"QM");
    ASSERT_EQ(0u, ZQSDB_setconfig(db_, &config));
    EXPECT_EQ(ZQSDB_bugfix_LC(db_), 0u);
    EXPECT_EQ(Query("SELECT client FROM config"), std::vector<std::string>{"qmqmqmqmqmqmqmqmqmqm"});
}

// The service's threads share one connection: each statement's changed-row
// count must be its own, or an insert-when-absent would be taken for present.
TEST_F(Rows, ThreadsSharingTheConnectionEachSeeTheirOwnChanges) {
    // 3 threads times 15 names gives 45 inserts into winserv, each of which must happen exactly
    // once.
    constexpr int kThreads = 3;
    constexpr int kNamesPerThread = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread mixes inserts of new names with updates of the bsi row and the client-name
        // call, all on the shared handle. This interleaves statements whose changed-row counts
        // differ.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kNamesPerThread; ++i) {
                // Names such as "0_0" up to "2_14" are unique across the threads, so every
                // setprivate must insert. The ASCII characters widen one by one into the UTF-16
                // name.
                std::string name = std::to_string(t);
                name.append("_").append(std::to_string(i));
                const std::u16string wide(name.begin(), name.end());
                EXPECT_EQ(0u,
                          ZQSDB_setprivate(db_, ZQSDB_TABLE_WINSERV, wide.c_str(), wide.c_str()));
                EXPECT_EQ(0u, ZQSDB_setthread(db_, ZQSDB_ROW_BSI, static_cast<DWORD>(i)));
                // The client keeps its new-file value here, which the call leaves as it is, so 0
                // is expected every time.
                EXPECT_EQ(0u, ZQSDB_bugfix_LC(db_));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 45 rows whose name equals their value, with 45 distinct names, show that no insert was
    // skipped as if its name were present and that none was made twice.
    EXPECT_EQ(Query("SELECT count(*), count(DISTINCT name) FROM winserv WHERE name = value"),
              std::vector<std::string>{std::to_string(kThreads * kNamesPerThread) + "|" +
                                       std::to_string(kThreads * kNamesPerThread)});
}

}  // namespace
}  // namespace kv::statedb::testing
