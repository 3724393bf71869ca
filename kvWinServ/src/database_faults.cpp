/*
 * Checks the state database file in the data folder for two faults: missing or empty, and damage
 * as ZQSDB_checkdamage reports it. The matching reports are logged.
 */
#include "database_faults.h"

#include "service_globals.h"
#include "service_log.h"

#include <kvStateDb.h>
#include <win32/windows.h>
#include <win32/wformat.h>

namespace kvws {

namespace {

constexpr size_t kMessageChars = 2048;

}  // namespace

bool DatabaseFileMissing() {
    HANDLE file = CreateFileW(DataFile(ZQSDB_DB_FILE_NAME).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only file-not-found and path-not-found count as missing; any other open failure reports the
    // file present.
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    }
    LARGE_INTEGER size{};
    // A failed GetFileSizeEx counts as not empty, so only a size read as 0 counts.
    const bool empty = GetFileSizeEx(file, &size) && size.QuadPart == 0;
    CloseHandle(file);
    return empty;
}

void ReportDatabaseCreated() {
    WCHAR text[kMessageChars];
    KvFormatW(text, kMessageChars,
              u"INIT: Database created - %s was missing or empty in the data folder %s: "
              u"created anew, protection and configuration reset",
              DataFile(ZQSDB_DB_FILE_NAME).c_str(), Globals().dataFolder);
    LogText(text);
}

bool LogDatabaseDamage(const WCHAR* context) {
    WCHAR message[ZQSDB_TEXT_CHARS];
    const std::u16string path = DataFile(ZQSDB_DB_FILE_NAME);
    // Zero means undamaged and nothing is logged.
    if (ZQSDB_checkdamage(path.c_str(), message) == 0) {
        return false;
    }
    WCHAR text[kMessageChars];
    KvFormatW(text, kMessageChars, u"%s - database damaged: %s (%s)", context, message,
              path.c_str());
    LogText(text);
    return true;
}

}  // namespace kvws
