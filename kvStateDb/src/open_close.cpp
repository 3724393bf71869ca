// Opening and closing the state database.
#include <kvStateDb.h>

#include "native_path.h"
#include "schema.h"

#include <sqlite3.h>
#include <win32/file.h>

namespace {

// One connection may serve several threads of a program (the service shares
// its handle between its three threads): open it serialized.
constexpr int kOpenExisting = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
constexpr int kOpenOrCreate = kOpenExisting | SQLITE_OPEN_CREATE;

sqlite3* Open(const char* path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);  // a failed open may still hand back a connection
        return nullptr;
    }
    return db;
}

// A missing database file is made through the platform, so that it takes the
// rights its folder passes on (the data folder lets the agent's account write
// it) rather than the process's umask; SQLite's journals then take its mode.
void CreateMissingDatabase(const WCHAR* path) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

}  // namespace

DWORD ZQSDB_openDB(const WCHAR* path, ZQSDB_DBHANDLE* db) {
    if (db == nullptr) {
        return ZQSDB_DB_OPEN_FAIL;
    }
    *db = nullptr;
    // SQLite takes a UTF-8 file name; a path that does not fit is refused
    // rather than cut short, which would open some other file.
    char nativePath[ZQSDB_TEXT_CHARS];
    if (path == nullptr || !kv::statedb::ToNativePath(path, nativePath, sizeof nativePath)) {
        return ZQSDB_DB_OPEN_FAIL;
    }
    sqlite3* connection = Open(nativePath, kOpenExisting);
    if (connection == nullptr) {
        CreateMissingDatabase(path);
        connection = Open(nativePath, kOpenOrCreate);
    }
    if (connection == nullptr) {
        return ZQSDB_DB_OPEN_FAIL;
    }
    const DWORD code = kv::statedb::PrepareSchema(connection);
    if (code != ZQSDB_SUCCESS) {
        sqlite3_close(connection);
        return code;
    }
    *db = connection;
    return ZQSDB_SUCCESS;
}

DWORD ZQSDB_closeDB(ZQSDB_DBHANDLE* db) {
    if (db != nullptr) {
        sqlite3_close(*db);  // a failure to close is not reported
        *db = nullptr;
    }
    return ZQSDB_SUCCESS;
}
