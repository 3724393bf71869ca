// A state database in a private folder, with the retry pause replaced by one
// that records each pause and lets a test act between two attempts.
#pragma once

#include <kvStateDb.h>

#include "retry.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::statedb::testing {

// Runs SQL on a connection of its own, outside the library.
inline std::vector<std::string> QueryFile(const std::string& file, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                if (i > 0) {
                    row.push_back('|');
                }
                row.append(text == nullptr ? "<null>" : text);
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(raw);
    return rows;
}
inline void ExecuteFile(const std::string& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &raw));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error))
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
}

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetRetryPause(&DatabaseTest::OnPause, this);
        path_ = folder_.WideFile("KVAgent.db");
        ASSERT_EQ(0u, ZQSDB_openDB(path_.c_str(), &db_));
        ASSERT_NE(db_, nullptr);
    }

    void TearDown() override {
        ZQSDB_closeDB(&db_);
        SetRetryPause(nullptr, nullptr);
    }

    // Rows of a query on a connection of its own, each row's columns joined with "|".
    std::vector<std::string> Query(const std::string& sql) const {
        return QueryFile(folder_.File("KVAgent.db").string(), sql);
    }
    void Execute(const std::string& sql) const {
        ExecuteFile(folder_.File("KVAgent.db").string(), sql);
    }
    std::vector<DWORD> Pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    TempFolder folder_;
    std::u16string path_;
    ZQSDB_DBHANDLE db_ = nullptr;
    // Runs at each pause between two attempts, with its length; by default a
    // quarter of it in real time, so that writers that compete for the file
    // take turns as they would with the whole pause.
    std::function<void(DWORD)> onPause_ = [](DWORD milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 4));
    };

private:
    static void OnPause(DWORD milliseconds, void* context) {
        auto* self = static_cast<DatabaseTest*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->pauses_.push_back(milliseconds);
        }
        self->onPause_(milliseconds);
    }

    std::mutex mutex_;
    std::vector<DWORD> pauses_;
};

}  // namespace kv::statedb::testing
