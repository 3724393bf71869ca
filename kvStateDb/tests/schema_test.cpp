// Opening KVAgent.db: a new file gets its tables, default rows and version; an
// existing one must be a version-1 database and is never overwritten.
#include "database_fixture.h"
#include "lock_holder_process.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace kv::statedb::testing {
namespace {

using Schema = DatabaseTest;

// Ordering by rowid shows the tables in the order they were created. The list has exactly 8
// entries and all of them are tables, so no index was created.
TEST_F(Schema, NewFileGetsTheTablesInOrderWithoutKeysOrIndexes) {
    EXPECT_EQ(
        Query("SELECT type, name FROM sqlite_master ORDER BY rowid"),
        (std::vector<std::string>{"table|config", "table|option", "table|state", "table|bsi",
                                  "table|cib", "table|winserv", "table|gui", "table|version"}));
    // These are the expected columns and declared types of each table. config has four columns,
    // because langui belongs to option.
    const std::pair<const char*, std::vector<std::string>> columns[] = {
        {"config", {"client|TEXT", "server|TEXT", "cid|TEXT", "disk|TEXT"}},
        {"option",
         {"syncint|INTEGER", "syncdelay|INTEGER", "compress|INTEGER", "crypt|INTEGER",
          "mapsaveint|INTEGER", "langui|TEXT", "bsiautofire|INTEGER", "lockui|INTEGER"}},
        {"state",
         {"state|INTEGER", "thread|INTEGER", "ungrace|INTEGER", "recovered|INTEGER",
          "phydiskchg|INTEGER", "readerr|INTEGER"}},
        {"bsi",
         {"state|INTEGER", "thread|INTEGER", "errcode1|INTEGER", "errcode2|INTEGER",
          "bsitype|INTEGER", "percent|INTEGER", "bytes|INTEGER", "elapsed|TEXT", "eta|TEXT",
          "lastsnap|TEXT", "lastsnapsec|INTEGER"}},
        {"cib",
         {"state|INTEGER", "thread|INTEGER", "errcode1|INTEGER", "errcode2|INTEGER",
          "lastsync|TEXT", "lastsyncsec|INTEGER"}},
        {"winserv", {"name|TEXT", "value|TEXT"}},
        {"gui", {"name|TEXT", "value|TEXT"}},
        {"version", {"ver|INTEGER"}},
    };
    for (const auto& [table, expected] : columns) {
        // The filter keeps only columns with no key, no NOT NULL and no default. A column declared
        // with any of these drops out, and the comparison fails. "notnull" is quoted because
        // NOTNULL is also an SQL keyword.
        EXPECT_EQ(Query(std::string("SELECT name, type FROM pragma_table_info('") + table +
                        "') WHERE pk = 0 AND \"notnull\" = 0 AND dflt_value IS NULL"),
                  expected)
            << table;
    }
}

TEST_F(Schema, NewFileGetsTheDefaultRowsAndVersionOne) {
    // Each single-row table starts with one row at rowid 1. winserv and gui start empty, and
    // version holds 1.
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"SELECT rowid, * FROM config", {"1|qmqmqmqmqmqmqmqmqmqm|QM|QM|QM"}},
        {"SELECT rowid, * FROM option", {"1|10|0|-1|1|60|QM|0|0"}},
        {"SELECT rowid, * FROM state", {"1|0|0|0|0|0|0"}},
        {"SELECT rowid, * FROM bsi", {"1|0|0|0|0|0|0|0|QM|QM|QM|0"}},
        {"SELECT rowid, * FROM cib", {"1|0|0|0|0|QM|0"}},
        {"SELECT * FROM winserv", {}},
        {"SELECT * FROM gui", {}},
        {"SELECT * FROM version", {"1"}},
        {"SELECT typeof(syncint), typeof(compress), typeof(langui) FROM option",
         {"integer|integer|text"}},
    };
    for (const auto& [sql, expected] : rows) {
        EXPECT_EQ(Query(sql), expected) << sql;
    }
}

// A new file reads back as the defaults: compress -1, crypt 1, syncint 10, mapsaveint 60. The text
// fields hold the same values the schema test finds in the rows.
TEST_F(Schema, ConfigOfANewFileReadsAsUnset) {
    DbConfigRow config;
    ASSERT_EQ(0u, ZQSDB_getconfig(db_, &config));
    EXPECT_EQ(std::u16string(config.client), u"qmqmqmqmqmqmqmqmqmqm");
    EXPECT_EQ(std::u16string(config.server), u"QM");
    EXPECT_EQ(std::u16string(config.cid), u"QM");
    EXPECT_EQ(std::u16string(config.disk), u"QM");
    EXPECT_EQ(std::u16string(config.langui), u"QM");
    EXPECT_EQ(config.syncint, 10u);
    EXPECT_EQ(config.syncdelay, 0u);
    EXPECT_EQ(config.compress, -1);
    EXPECT_EQ(config.crypt, 1);
    EXPECT_EQ(config.mapsaveint, 60u);
    EXPECT_EQ(config.bsiautofire, 0u);
    EXPECT_EQ(config.lockui, 0u);
}

TEST_F(Schema, ReopeningTheFileGivesAHandleAndKeepsItsRows) {
    // The row is changed through the fixture's connection first, so a second open that rebuilt the
    // file would lose the change.
    Execute("UPDATE config SET server = 'backup.example'");
    ZQSDB_DBHANDLE second = nullptr;
    ASSERT_EQ(0u, ZQSDB_openDB(path_.c_str(), &second));
    EXPECT_NE(second, nullptr);
    // closeDB sets the caller's handle to null, as the next check shows.
    EXPECT_EQ(0u, ZQSDB_closeDB(&second));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Query("SELECT server FROM config"), std::vector<std::string>{"backup.example"});
}

TEST_F(Schema, PathWithBackslashesOpensTheSameFile) {
    std::u16string windowsStyle = path_;
    std::replace(windowsStyle.begin() + 1, windowsStyle.end(), u'/', u'\\');
    Execute("UPDATE config SET cid = 'C42'");
    ZQSDB_DBHANDLE second = nullptr;
    ASSERT_EQ(0u, ZQSDB_openDB(windowsStyle.c_str(), &second));
    DbConfigRow config;
    // The second handle, opened through the backslash path, reads the cid written through the
    // first connection. This shows that both paths name the same file.
    EXPECT_EQ(0u, ZQSDB_getconfig(second, &config));
    EXPECT_EQ(std::u16string(config.cid), u"C42");
    ZQSDB_closeDB(&second);
}

// Existing files that are refused: the handle stays 0 and the file is left as it was.
struct Refusal {
    const char* what;
    const char* sql;
    DWORD code;
};

// The cases do not use DatabaseTest, because each one builds its own file in a TempFolder without
// the library.
class ExistingFile : public ::testing::TestWithParam<Refusal> {};

TEST_P(ExistingFile, IsRefusedAndLeftAlone) {
    TempFolder folder;
    const std::string file = folder.File("KVAgent.db").string();
    // ExecuteFile builds the file directly, so it has only the tables the case's sql creates.
    ExecuteFile(file, GetParam().sql);
    const auto before = QueryFile(file, "SELECT name FROM sqlite_master");
    const std::u16string path = folder.WideFile("KVAgent.db");
    // The handle starts non-null, so the check below shows that openDB writes null on a refusal
    // rather than leaving the value in place.
    ZQSDB_DBHANDLE db = reinterpret_cast<ZQSDB_DBHANDLE>(1);
    EXPECT_EQ(ZQSDB_openDB(path.c_str(), &db), GetParam().code);
    EXPECT_EQ(db, nullptr);
    // An unchanged table list shows that the refused open added no tables.
    EXPECT_EQ(QueryFile(file, "SELECT name FROM sqlite_master"), before);
}

// A version above 1, and a negative version, are reported as newer. Zero, an empty version table,
// or no version table at all are reported as older.
INSTANTIATE_TEST_SUITE_P(
    Versions, ExistingFile,
    ::testing::Values(
        Refusal{"newer",
                "CREATE TABLE config (a); CREATE TABLE version (ver INTEGER); "
                "INSERT INTO version VALUES (2);",
                ZQSDB_DB_VER_NEW},
        Refusal{"negative", "CREATE TABLE version (ver INTEGER); INSERT INTO version VALUES (-1);",
                ZQSDB_DB_VER_NEW},
        Refusal{"zero", "CREATE TABLE version (ver INTEGER); INSERT INTO version VALUES (0);",
                ZQSDB_DB_VER_OLD},
        Refusal{"no row", "CREATE TABLE version (ver INTEGER);", ZQSDB_DB_VER_OLD},
        Refusal{"no version table", "CREATE TABLE config (client TEXT);", ZQSDB_DB_VER_OLD}),
    [](const ::testing::TestParamInfo<Refusal>& param) {
        // Spaces in the case names become underscores, because test names may not contain spaces.
        std::string name = param.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// Opening a file that another process holds: the check waits for it with the
// write step's attempts and pauses, and a file held through all of them is
// reported as busy (30067), never as an old one.
enum class Lock { None, ReleasedAtFirstPause, HeldThroughout };

// A case gives how the file is built, whether another process locks it, the code openDB must
// return, and the number of pauses expected between attempts.
struct LockedOpen {
    const char* what;
    const char* sql;  // the file's tables; null: a file the library built
    Lock lock;
    DWORD code;
    size_t pauses;
};

class OpenWhileLocked : public ::testing::TestWithParam<LockedOpen> {
protected:
    // Removes the pause hook, so no later open calls OnPause with this destroyed fixture as its
    // context.
    void TearDown() override { SetRetryPause(nullptr, nullptr); }

    // Runs at each pause between open attempts and counts it. In the released case it frees the
    // lock, so the next attempt can get in.
    static void OnPause(DWORD, void* context) {
        auto* self = static_cast<OpenWhileLocked*>(context);
        ++self->pauses_;
        if (self->GetParam().lock == Lock::ReleasedAtFirstPause) {
            EXPECT_TRUE(self->holder_->Release());
        }
    }

    TempFolder folder_;
    std::unique_ptr<LockHolderProcess> holder_;
    size_t pauses_ = 0;
};

TEST_P(OpenWhileLocked, WaitsAsAWriteAndNeverTakesALockForAnOldFile) {
    const std::string file = folder_.File("KVAgent.db").string();
    const std::u16string path = folder_.WideFile("KVAgent.db");
    // A null sql means the library builds the file itself with a first open and close, so the file
    // has the full schema and version 1.
    if (GetParam().sql != nullptr) {
        ExecuteFile(file, GetParam().sql);
    } else {
        ZQSDB_DBHANDLE built = nullptr;
        ASSERT_EQ(0u, ZQSDB_openDB(path.c_str(), &built));
        ZQSDB_closeDB(&built);
    }
    // This snapshot is compared at the end, to show that no open, refused or not, changed the
    // tables.
    const auto tables = QueryFile(file, "SELECT name FROM sqlite_master");
    if (GetParam().lock != Lock::None) {
        // A separate process takes a lock on the file. WaitLocked returns once the lock is in
        // place, so the open below meets it.
        holder_ = std::make_unique<LockHolderProcess>(file);
        ASSERT_TRUE(holder_->WaitLocked());
    }
    // The hook is installed only after the file is built, so any pauses during the build are not
    // counted.
    SetRetryPause(&OpenWhileLocked::OnPause, this);

    ZQSDB_DBHANDLE db = reinterpret_cast<ZQSDB_DBHANDLE>(1);
    EXPECT_EQ(ZQSDB_openDB(path.c_str(), &db), GetParam().code);
    EXPECT_EQ(pauses_, GetParam().pauses);
    // A handle is returned exactly when the code is 0.
    EXPECT_EQ(db != nullptr, GetParam().code == 0);
    ZQSDB_closeDB(&db);
    // The lock is released before the table list is read, so that the read is not blocked.
    if (holder_ != nullptr) {
        ASSERT_TRUE(holder_->Release());
    }
    EXPECT_EQ(QueryFile(file, "SELECT name FROM sqlite_master"), tables);
}

// A file held through every attempt gives ZQSDB_DB_SQL_TIMEOUT after 3 pauses. A file with no
// version table is reported as old only once it can be read: with one pause when the lock is freed
// at the first pause, and with none when it is unlocked.
INSTANTIATE_TEST_SUITE_P(
    Locks, OpenWhileLocked,
    ::testing::Values(LockedOpen{"built_file", nullptr, Lock::None, 0, 0},
                      LockedOpen{"built_file_released_during_the_attempts", nullptr,
                                 Lock::ReleasedAtFirstPause, 0, 1},
                      LockedOpen{"built_file_held_throughout", nullptr, Lock::HeldThroughout,
                                 ZQSDB_DB_SQL_TIMEOUT, 3},
                      LockedOpen{"no_version_table", "CREATE TABLE config (client TEXT);",
                                 Lock::None, ZQSDB_DB_VER_OLD, 0},
                      LockedOpen{"no_version_table_released_during_the_attempts",
                                 "CREATE TABLE config (client TEXT);", Lock::ReleasedAtFirstPause,
                                 ZQSDB_DB_VER_OLD, 1}),
    [](const ::testing::TestParamInfo<LockedOpen>& param) { return param.param.what; });

TEST(SchemaFiles, FileThatIsNotADatabaseIsRefusedAndNeverOverwritten) {
    TempFolder folder;
    const std::string junk(4096, 'x');
    // The temporary stream writes the 4096 bytes and closes at the end of the statement, before
    // the open.
    std::ofstream(folder.File("KVAgent.db"), std::ios::binary) << junk;
    const std::u16string path = folder.WideFile("KVAgent.db");
    ZQSDB_DBHANDLE db = nullptr;
    EXPECT_EQ(ZQSDB_openDB(path.c_str(), &db), ZQSDB_DB_VER_OLD);
    EXPECT_EQ(db, nullptr);
    std::ifstream in(folder.File("KVAgent.db"), std::ios::binary);
    // The whole file must equal the written bytes, so a refused open left it byte for byte as it
    // was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

// A file left by a crash during its creation: empty, or a database with no table.
TEST(SchemaFiles, FileWithoutTablesIsBuiltAsNew) {
    // Both kinds of leftover file are tried, each in a fresh folder.
    for (const bool emptyFile : {true, false}) {
        TempFolder folder;
        const std::string file = folder.File("KVAgent.db").string();
        if (emptyFile) {
            std::ofstream(file, std::ios::binary).flush();
        } else {
            // Setting user_version and running VACUUM leave a file with a database header but no
            // tables. The ASSERT_GT confirms the file is not empty.
            ExecuteFile(file, "PRAGMA user_version = 7; VACUUM;");
            ASSERT_GT(std::filesystem::file_size(file), 0u);
        }
        const std::u16string path = folder.WideFile("KVAgent.db");
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(0u, ZQSDB_openDB(path.c_str(), &db)) << (emptyFile ? "empty" : "no table");
        ZQSDB_closeDB(&db);
        // After the open, the file has all 8 tables and version 1, as a new file does.
        EXPECT_EQ(QueryFile(file, "SELECT count(*) FROM sqlite_master"),
                  std::vector<std::string>{"8"});
        EXPECT_EQ(QueryFile(file, "SELECT * FROM version"), std::vector<std::string>{"1"});
    }
}

TEST(SchemaFiles, SeveralConnectionsCreatingTheSameFileBuildItOnce) {
    TempFolder folder;
    const std::u16string path = folder.WideFile("KVAgent.db");
    // Half the real pause: the losers still wait for the builder.
    SetRetryPause(
        [](DWORD milliseconds, void*) {
            // Each pause sleeps half of the requested milliseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 2));
        },
        nullptr);
    // Each slot starts at a value openDB is not expected to return, so a thread that never stored
    // its result fails the check.
    std::vector<DWORD> results(4, 99);
    std::vector<std::thread> openers;
    for (size_t i = 0; i < results.size(); ++i) {
        // Four threads open the same missing file at once. Each needs its own handle.
        openers.emplace_back([&, i] {
            ZQSDB_DBHANDLE db = nullptr;
            results[i] = ZQSDB_openDB(path.c_str(), &db);
            ZQSDB_closeDB(&db);
        });
    }
    for (std::thread& opener : openers) {
        opener.join();
    }
    // The hook is removed once every thread has finished, before any check.
    SetRetryPause(nullptr, nullptr);
    for (DWORD result : results) {
        EXPECT_EQ(result, 0u);
    }
    const std::string file = folder.File("KVAgent.db").string();
    // Each single-row table holds exactly one row, so the default rows were inserted once, not
    // once per connection. winserv and gui start empty and are left out.
    for (const char* table : {"config", "option", "state", "bsi", "cib", "version"}) {
        EXPECT_EQ(QueryFile(file, std::string("SELECT count(*) FROM ") + table),
                  std::vector<std::string>{"1"})
            << table;
    }
}

// The UTF-8 form of the path may take 511 bytes; a longer one is refused
// rather than cut to the name of some other file.
TEST(SchemaFiles, PathLongerThanTheBufferIsRefused) {
    TempFolder folder;
    const std::string base = folder.File("").string();  // ends with "/"
    const std::string name = "KVAgent.db";
    // Pads between the folder and the file name with "/" or "./" until the path has exactly length
    // characters. For example, a gap of 5 gives "/" then "./" then "./". Every step stays in the
    // same folder.
    auto pathOfLength = [&](size_t length) {
        std::string padding;
        while (base.size() + padding.size() + name.size() < length) {
            padding += (length - base.size() - padding.size() - name.size()) % 2 == 1 ? "/" : "./";
        }
        std::string path = base + padding + name;
        // The path is ASCII only, so its UTF-16 length equals its UTF-8 byte count, which is what
        // the limit counts.
        return std::u16string(path.begin(), path.end());
    };
    const std::u16string fits = pathOfLength(511);
    ASSERT_EQ(fits.size(), 511u);
    ZQSDB_DBHANDLE db = nullptr;
    EXPECT_EQ(0u, ZQSDB_openDB(fits.c_str(), &db));
    ZQSDB_closeDB(&db);
    // The file is removed, so the emptiness check below shows only what the over-long open did.
    std::filesystem::remove(folder.File(name));

    const std::u16string tooLong = pathOfLength(512);
    ASSERT_EQ(tooLong.size(), 512u);
    EXPECT_EQ(ZQSDB_openDB(tooLong.c_str(), &db), ZQSDB_DB_OPEN_FAIL);
    EXPECT_EQ(db, nullptr);
    // The folder is still empty, so the refused open created no file, not even one under a cut
    // name.
    EXPECT_TRUE(std::filesystem::is_empty(folder.File("")));
}

}  // namespace
}  // namespace kv::statedb::testing
