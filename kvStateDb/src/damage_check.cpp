// Whether SQLite finds the state database damaged, and its words for it.
#include <kvStateDb.h>

#include "native_path.h"

#include <sqlite3.h>

#include <string>

namespace {

bool IsDamage(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void CopyMessage(const char* text, WCHAR* message) {
    if (message == nullptr) {
        return;
    }
    // SQLite's messages are plain ASCII; the lines of a check's report are
    // joined into one.
    size_t length = 0;
    for (; text != nullptr && text[length] != 0 && length < ZQSDB_TEXT_CHARS - 1; ++length) {
        const char c = text[length] == '\n' ? ' ' : text[length];
        message[length] = static_cast<unsigned char>(c);
    }
    message[length] = 0;
}

// Steps through every row of `sql`; damage found on the way is reported with
// SQLite's message, as is a first row of quick_check other than "ok".
bool FindsDamage(sqlite3* db, const char* sql, bool checkRows, WCHAR* message) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        const bool damaged = IsDamage(rc);
        if (damaged) {
            CopyMessage(sqlite3_errmsg(db), message);
        }
        sqlite3_finalize(statement);
        return damaged;
    }
    bool damaged = false;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (checkRows && (text == nullptr || std::string(text) != "ok")) {
            CopyMessage(text, message);
            damaged = true;
            break;
        }
    }
    if (!damaged && IsDamage(rc)) {
        CopyMessage(sqlite3_errmsg(db), message);
        damaged = true;
    }
    sqlite3_finalize(statement);
    return damaged;
}

}  // namespace

DWORD ZQSDB_checkdamage(const WCHAR* path, WCHAR* message) {
    if (message != nullptr) {
        message[0] = 0;
    }
    char nativePath[ZQSDB_TEXT_CHARS];
    if (path == nullptr || !kv::statedb::ToNativePath(path, nativePath, sizeof nativePath)) {
        return 0;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(nativePath, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    // The schema first (a file that is not a database fails here), then the
    // tables the programs read, then every page of the file.
    constexpr const char* kReads[] = {
        "SELECT count(*) FROM sqlite_master",
        "SELECT * FROM version",
        "SELECT * FROM config",
        "SELECT * FROM option",
        "SELECT * FROM state",
        "SELECT * FROM bsi",
        "SELECT * FROM cib",
        "SELECT * FROM winserv",
        "SELECT * FROM gui",
    };
    bool damaged = false;
    for (const char* read : kReads) {
        if ((damaged = FindsDamage(db, read, false, message))) {
            break;
        }
    }
    damaged = damaged || FindsDamage(db, "PRAGMA quick_check(1)", true, message);
    sqlite3_close(db);
    return damaged ? 1 : 0;
}
