// What the shutdown dialog reads and writes of the agent core: the two
// end-of-session flags, the agent's connection to the state database, and
// the backup schedule as the main window has read it.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

namespace kvagent {

struct ShutdownSession {
    // The agent core's flags; none: the dialog keeps flags of its own.
    int* endSessionAllowed = nullptr;
    int* logoffRequested = nullptr;
    // The agent's connection; none before the service first answered. The
    // dialog then opens an existing KVAgent.db of the working folder for each
    // write, and without one its writes fail.
    ZQSDB_DBHANDLE database = nullptr;
    // ScheduleCfg exists in the working folder.
    bool scheduleExists = false;
    // The schedule's start as shown to the user, and its type token ("OTB"
    // or "CPB"), as the main window read them; empty until read.
    wxString scheduleDateText;
    wxString scheduleTypeText;
};

// Stores "Y" under KVW_BSI_SHUTDOWN (or removes it when `value` is null) in
// the name/value table "winserv"; the library's code. Storing fails with
// ZQSDB_DB_OPEN_FAIL when there is no database; removing then succeeds.
DWORD StoreShutdownRequest(const ShutdownSession& session, const WCHAR* value);

}  // namespace kvagent
