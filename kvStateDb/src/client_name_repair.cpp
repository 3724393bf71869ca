// ZQSDB_bugfix_LC: client names are kept in lower case; older agents stored
// them as typed. Reports a change with 30065 so that the service can end a
// protection that ran under the old name.
#include <kvStateDb.h>

#include "retry.h"

DWORD ZQSDB_bugfix_LC(ZQSDB_DBHANDLE db) {
    using V = kv::statedb::SqlValue;
    if (db == nullptr) {
        return ZQSDB_SUCCESS;
    }
    // An unset client holds the 20-character placeholder, never "QM".
    kv::statedb::ExecWithRetry(db, u"UPDATE config SET client = ?1 WHERE client = ?2",
                               {V::Text(ZQSDB_UNSET_CLIENT), V::Text(ZQSDB_UNSET)});
    int changed = 0;
    const DWORD code = kv::statedb::ExecWithRetry(
        db, u"UPDATE config SET client = LOWER(client) WHERE client <> LOWER(client)", {},
        &changed);
    return code == ZQSDB_SUCCESS && changed > 0 ? ZQSDB_DB_UPDATE_FAIL : ZQSDB_SUCCESS;
}
