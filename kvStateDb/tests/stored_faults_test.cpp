// The reads that let a program tell a fault of the file from a value: the
// option row as stored, and SQLite's verdict on a damaged file.
#include "database_fixture.h"

#include <filesystem>
#include <fstream>

namespace kv::statedb::testing {
namespace {

std::string Narrow(const WCHAR* text) {
    std::string narrow;
    for (; *text != 0; ++text) {
        narrow.push_back(static_cast<char>(*text));
    }
    return narrow;
}

class StoredFaults : public DatabaseTest {};

// What the row holds reaches the reader as written, where DbConfigRow's
// fields would cut it or turn it into 0.
TEST_F(StoredFaults, BadOptionValuesAreReadAsStored) {
    Execute(
        "UPDATE option SET syncint = -1, syncdelay = 99999999999, compress = 'abc', "
        "mapsaveint = NULL");
    DbOptionText stored{};
    ASSERT_EQ(ZQSDB_getoptiontext(db_, &stored), 0u);
    EXPECT_EQ(Narrow(stored.syncint), "-1");
    EXPECT_EQ(Narrow(stored.syncdelay), "99999999999");
    EXPECT_EQ(Narrow(stored.compress), "abc");
    EXPECT_EQ(Narrow(stored.mapsaveint), "");

    Execute("DELETE FROM option");
    EXPECT_EQ(ZQSDB_getoptiontext(db_, &stored), ZQSDB_DB_GETDATA_FAIL);
    EXPECT_EQ(Narrow(stored.syncint), "");
}

struct DamageCase {
    const char* name;
    void (*apply)(const std::string& file);
    DWORD damaged;
    const char* words;
};

const DamageCase kDamages[] = {
    {"intact", [](const std::string&) {}, 0, ""},
    {"absent", [](const std::string& file) { std::filesystem::remove(file); }, 0, ""},
    {"truncated", [](const std::string& file) { std::filesystem::resize_file(file, 3 * 4096); }, 1,
     "database disk image is malformed"},
    {"garbled header",
     [](const std::string& file) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.write(std::string(100, '\x5a').data(), 100);
     },
     1, "file is not a database"},
    {"not a database",
     [](const std::string& file) { std::ofstream(file) << std::string(8192, 'x'); }, 1,
     "file is not a database"},
};

TEST_F(StoredFaults, DamagedDatabaseIsToldInSqlitesWords) {
    ZQSDB_closeDB(&db_);
    const std::string file = folder_.File("KVAgent.db").string();
    const std::string intact = file + ".intact";
    std::filesystem::copy_file(file, intact);
    for (const DamageCase& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        std::filesystem::copy_file(intact, file, std::filesystem::copy_options::overwrite_existing);
        damage.apply(file);
        WCHAR message[ZQSDB_TEXT_CHARS] = {u'?', 0};
        EXPECT_EQ(ZQSDB_checkdamage(path_.c_str(), message), damage.damaged);
        EXPECT_EQ(Narrow(message), damage.words);
        // What the open says of the same file, unchanged.
        if (damage.damaged != 0) {
            ZQSDB_DBHANDLE db = nullptr;
            EXPECT_EQ(ZQSDB_openDB(path_.c_str(), &db), ZQSDB_DB_VER_OLD);
            ZQSDB_closeDB(&db);
        }
    }
    EXPECT_EQ(ZQSDB_checkdamage(nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace kv::statedb::testing
