// The dialogs' rules in the test process without a display: a private
// folder with a real KVAgent.db made by the state-database library, the
// agent's log lines as the rules write them, and SQL on the file from outside
// the library to make its writes fail.
#pragma once

#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dialog_box.h"

namespace kvagent::testing {

inline std::string Narrow(const WCHAR* text) {
    return kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

inline std::string Narrow(const wxString& text) {
    return text.utf8_string();
}

class DialogRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getenv("DISPLAY"), nullptr) << "the rules run without a display";
        // In memory where the machine has it: the database's syncs then cost
        // nothing, and a busy disk does not slow the cases.
        const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/kv-dialog-rules-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }

    void TearDown() override {
        if (database_ != nullptr) {
            ZQSDB_closeDB(&database_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

    // The database of the folder, made with its default rows on first use.
    ZQSDB_DBHANDLE Database() {
        if (database_ == nullptr) {
            const std::u16string path = kv::ToUtf16(PathOf("KVAgent.db"));
            EXPECT_EQ(ZQSDB_openDB(reinterpret_cast<const WCHAR*>(path.c_str()), &database_), 0u);
        }
        return database_;
    }

    std::unique_ptr<DbConfigRow> StoredConfig() {
        auto row = std::make_unique<DbConfigRow>();
        EXPECT_EQ(ZQSDB_getconfig(Database(), row.get()), 0u);
        return row;
    }

    DbStateRow StoredState() {
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow cib{};
        EXPECT_EQ(ZQSDB_getstate(Database(), &state, &bsi, &cib), 0u);
        return state;
    }

    // The name/value of the table "winserv"; "<absent>" when not stored.
    std::string StoredPrivate(const WCHAR* name) {
        WCHAR value[ZQSDB_TEXT_CHARS] = {};
        if (ZQSDB_getprivate(Database(), ZQSDB_TABLE_WINSERV, name, value) != 0) {
            return "<absent>";
        }
        return Narrow(value);
    }

    // SQL on the file from outside the library (a table dropped makes the
    // library's writes to it fail).
    void Execute(const std::string& sql) {
        Database();
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(PathOf("KVAgent.db").c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error != nullptr ? error : "");
        sqlite3_free(error);
        sqlite3_close(raw);
    }

    bool FileExists(const std::string& name) const { return std::filesystem::exists(PathOf(name)); }

    void WriteFile(const std::string& name, const std::string& text) const {
        std::ofstream(PathOf(name), std::ios::binary) << text;
    }

    std::string ReadFile(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    LogLine Log() {
        return [this](const wxString& line) { log_.push_back(Narrow(line)); };
    }

    std::string folder_;
    ZQSDB_DBHANDLE database_ = nullptr;
    std::vector<std::string> log_;
};

}  // namespace kvagent::testing
