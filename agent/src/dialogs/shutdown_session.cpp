#include "shutdown_session.h"

#include <wx/filefn.h>

#include "dialog_database.h"

namespace kvagent {

DWORD StoreShutdownRequest(const ShutdownSession& session, const WCHAR* value) {
    if (session.database != nullptr) {
        return ZQSDB_setprivate(session.database, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, value);
    }
    // Never make a database here: the service creates it. Without one
    // nothing can be stored, so there is nothing to remove either.
    if (!wxFileExists("KVAgent.db")) {
        return value == nullptr ? ZQSDB_SUCCESS : ZQSDB_DB_OPEN_FAIL;
    }
    DialogDatabase database;
    const DWORD opened = database.Open("AGENT: SHUTDOWN_OPEN_DB_ERR");
    if (opened != ZQSDB_SUCCESS) {
        return opened;
    }
    return ZQSDB_setprivate(database.Handle(), ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, value);
}

}  // namespace kvagent
