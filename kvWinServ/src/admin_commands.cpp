/*
 * Runs the command-line administration switches against the data folder, the state database and
 * the filter. Each function prints its outcome, logs details to the console log and returns an
 * exit code. Database access goes through OpenDatabase, which opens on construction and closes at
 * scope end. The reset and the map-file removal each first check that nothing else is using what
 * they delete.
 */
#include "admin_commands.h"
#include "filter_control.h"

#include "admin_rules.h"
#include "command_line.h"
#include "console_log.h"
#include "error_names.h"

#include <kvNetLink.h>
#include <kvStateDb.h>
#include <stdio.h>
#include <win32/windows.h>

#include <string>

namespace kvws {

namespace {

std::u16string DataFolderFile(const WCHAR* name) {
    // Zero-filled so that, should nothing be written, the path is just a backslash and the name.
    WCHAR folder[ZQNET_TEXT_CHARS] = {};
    ZQNET_getappdata(u"Korvane", folder);
    return std::u16string(folder) + u"\\" + name;
}

void Print(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once so the text is out before the exit code is returned.
    fflush(stdout);
}

int Fail(const char* consoleText) {
    Print(consoleText);
    return kExitFail;
}

// The database of the data folder, closed when the scope ends.
class OpenDatabase {
public:
    // The open's code is kept for callers to check; the destructor closes only a non-null handle.
    OpenDatabase() { result_ = ZQSDB_openDB(DataFolderFile(ZQSDB_DB_FILE_NAME).c_str(), &db_); }
    ~OpenDatabase() {
        if (db_ != nullptr) {
            ZQSDB_closeDB(&db_);
        }
    }
    // Not copyable, so one handle is never closed by two owners.
    OpenDatabase(const OpenDatabase&) = delete;
    OpenDatabase& operator=(const OpenDatabase&) = delete;
    DWORD result() const { return result_; }
    ZQSDB_DBHANDLE db() const { return db_; }

private:
    ZQSDB_DBHANDLE db_ = nullptr;
    DWORD result_;
};

// The filter keeps a volume's map-file offset until the next boot and writes its
// shutdown save there: while it holds one, the file's clusters must stay the
// file's. A build without the filter control library knows of no held volume.
bool FilterHoldsMapFile(WCHAR driveLetter) {
    FilterMapState state{};
    // A failed query counts as no hold, as does a zero offset.
    return FilterMapQuery(driveLetter, &state) == 0 && state.mapOffset != 0;
}

}  // namespace

int ToggleFlagFile(const WCHAR* name) {
    std::u16string path = DataFolderFile(name);
    // Flips the flag: an existing file is deleted and a missing one is created. The exit code says
    // whether that change happened.
    const bool changed = ZQNET_fexist(path.c_str()) == ZQNET_SUCCESS
                             ? DeleteFileW(path.c_str()) != FALSE
                             : ZQNET_ftouch(path.c_str()) == ZQNET_SUCCESS;
    return changed ? kExitOk : kExitFail;
}

int QueryServiceState() {
    OpenDatabase database;
    if (database.result() != ZQSDB_SUCCESS) {
        return Fail("FAIL\n");
    }
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    if (ZQSDB_getstate(database.db(), &state, &bsi, &cib) != ZQSDB_SUCCESS) {
        return Fail("FAIL\n");
    }
    StateReport report = ReportOfState(state, cib);
    // For example, manager state CIB with the cib row in progress prints the cib-state name and
    // exits with 3.
    CodeText name =
        report.cibInProgress ? CibStateName(report.nameValue) : ManagerStateName(report.nameValue);
    Print(kv::ToUtf8(name.c_str()) + "\n");
    return report.exitCode;
}

int ResetStateDb() {
    // The running service holds the database open and keeps writing its rows:
    // a database made anew under it would lose them.
    if (!InstalledServiceStopped()) {
        ConsoleLog(u"SRVMGR_resetdb: Service Not Stopped");
        return Fail("FAIL - Service Not Stopped: stop the service first\n");
    }
    std::u16string path = DataFolderFile(ZQSDB_DB_FILE_NAME);
    // A failed delete returns the fail code but prints nothing. After the delete, the open below
    // makes the database anew at the same path.
    if (ZQNET_fexist(path.c_str()) == ZQNET_SUCCESS && !DeleteFileW(path.c_str())) {
        return kExitFail;
    }
    OpenDatabase database;
    if (database.result() != ZQSDB_SUCCESS) {
        return Fail("FAIL\n");
    }
    return kExitOk;
}

int RemoveDiskMapFiles() {
    // Letters C to Z; the longest path, "Z:\diskmap.cib" plus its terminator, uses 15 of the 16
    // characters.
    for (WCHAR letter = u'C'; letter <= u'Z'; ++letter) {
        WCHAR path[16];
        KvFormatW(path, 16, u"%c:\\%s", letter, u"diskmap.cib");
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        // A held map file is logged and left in place: the filter would write its shutdown save
        // into clusters the file no longer owns.
        if (FilterHoldsMapFile(letter)) {
            ConsoleLog(u"RemoveDiskMapFiles: MapInUse - %c:", letter);
            continue;
        }
        // Attributes are cleared first so a read-only file can be deleted. The delete's result is
        // not checked, and the function returns success whatever happened.
        SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path);
    }
    return kExitOk;
}

int ForceServerAddress(const WCHAR* address) {
    WCHAR server[ZQSDB_TEXT_CHARS];
    if (!PrepareServerAddress(address, server)) {
        ConsoleLog(u"SRVMGR_forcesrvip: Invalid Input");
        return Fail("FAIL\n");
    }
    OpenDatabase database;
    if (database.result() != ZQSDB_SUCCESS) {
        ConsoleLog(u"SRVMGR_forcesrvip: OpenDB - %s", StateDbCodeName(database.result()).c_str());
        return Fail("FAIL - OpenDB Error\n");
    }
    // The pause row of the service table must be readable; its value is not looked at.
    if (ZQSDB_getprivate(database.db(), ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr) !=
        ZQSDB_SUCCESS) {
        ConsoleLog(u"SRVMGR_forcesrvip: Not in CIB Pause Mode");
        return Fail("FAIL - Not in CIB Pause Mode\n");
    }
    DbConfigRow config{};
    DWORD result = ZQSDB_getconfig(database.db(), &config);
    if (result != ZQSDB_SUCCESS) {
        ConsoleLog(u"SRVMGR_forcesrvip: GetConfig - %s", StateDbCodeName(result).c_str());
        return Fail("FAIL - GetConfig Error\n");
    }
    // Only the server field changes; the rest of the row read above is written back unchanged.
    KvWcsCopy(config.server, ZQSDB_TEXT_CHARS, server);
    result = ZQSDB_setconfig(database.db(), &config);
    if (result != ZQSDB_SUCCESS) {
        ConsoleLog(u"SRVMGR_forcesrvip: SaveConfig - %s", StateDbCodeName(result).c_str());
        return Fail("FAIL - SaveConfig Error\n");
    }
    ConsoleLog(u"SRVMGR_forcesrvip: New Server IP - %s", server);
    Print("OK - New Server IP: " + kv::ToUtf8(server) + "\nPlease Reboot Now\n");
    return kExitOk;
}

int SendServiceCommand(const WCHAR* word) {
    const SendWord* entry = FindSendWord(word);
    if (entry == nullptr) {
        return kExitFail;
    }
    DWORD result = ZQSDB_SendRQ(entry->request);
    if (result != ZQSDB_SUCCESS) {
        // The entry's failure line is the format string, and its "%s" takes the send result's
        // name.
        ConsoleLog(entry->failure, StateDbCodeName(result).c_str());
        return kExitFail;
    }
    ConsoleLog(u"%s", entry->success);
    return kExitOk;
}

}  // namespace kvws
