// Names of the library's result codes, request codes and state values, as the
// service writes them into its log. Each function returns null outside its table.
#include <kvStateDb.h>

namespace {

// One row of a lookup table: a numeric code and the name printed for it.
struct CodeName {
    DWORD code;
    const WCHAR* name;
};

// Scans the table in order and returns the first matching name, so if two constants shared a value
// the earlier entry would win; the names are string literals and stay valid for the life of the
// program.
template <size_t N>
const WCHAR* FindName(const CodeName (&table)[N], DWORD code) {
    for (const CodeName& entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    // Each public lookup passes this null straight back to its caller.
    return nullptr;
}

// 30066 (an absent private value) deliberately has no name.
constexpr CodeName kErrorNames[] = {
    {ZQSDB_SUCCESS, u"ZQSDB_SUCCESS"},
    {ZQSDB_NOEVENT, u"ZQSDB_NOEVENT"},
    {ZQSDB_ERR_INVALID_RQ, u"ZQSDB_ERR_INVALID_RQ"},
    {ZQSDB_ERR_INVALID_SETEVT, u"ZQSDB_ERR_INVALID_SETEVT"},
    {ZQSDB_ERR_INVALID_WAITEVT, u"ZQSDB_ERR_INVALID_WAITEVT"},
    {ZQSDB_ERR_INVALID_HANDLE, u"ZQSDB_ERR_INVALID_HANDLE"},
    {ZQSDB_ERR_INVALID_HANDLE_REPLY, u"ZQSDB_ERR_INVALID_HANDLE_REPLY"},
    {ZQSDB_ERR_TIMEOUT, u"ZQSDB_ERR_TIMEOUT"},
    {ZQSDB_ERR_EVENT_CREATE, u"ZQSDB_ERR_EVENT_CREATE"},
    {ZQSDB_DB_OPEN_FAIL, u"ZQSDB_DB_OPEN_FAIL"},
    {ZQSDB_DB_SQL_CREATE_FAIL, u"ZQSDB_DB_SQL_CREATE_FAIL"},
    {ZQSDB_DB_SQL_INSERT_FAIL, u"ZQSDB_DB_SQL_INSERT_FAIL"},
    {ZQSDB_DB_SQL_RESET_FAIL, u"ZQSDB_DB_SQL_RESET_FAIL"},
    {ZQSDB_DB_GETDATA_FAIL, u"ZQSDB_DB_GETDATA_FAIL"},
    {ZQSDB_DB_UPDATE_FAIL, u"ZQSDB_DB_UPDATE_FAIL"},
    {ZQSDB_DB_SQL_TIMEOUT, u"ZQSDB_DB_SQL_TIMEOUT"},
    {ZQSDB_DB_VER_OLD, u"ZQSDB_DB_VER_OLD"},
    {ZQSDB_DB_VER_NEW, u"ZQSDB_DB_VER_NEW"},
};

// The seven request codes that request_events.h maps to event names, here in the same order.
constexpr CodeName kRequestNames[] = {
    {ZQSDB_EVENT_PING, u"ZQSDB_EVENT_PING"},
    {ZQSDB_EVENT_WAKEUP, u"ZQSDB_EVENT_WAKEUP"},
    {ZQSDB_EVENT_BSI_STATIC, u"ZQSDB_EVENT_BSI_STATIC"},
    {ZQSDB_EVENT_BSI_PROTECT, u"ZQSDB_EVENT_BSI_PROTECT"},
    {ZQSDB_EVENT_BSI_CANCEL, u"ZQSDB_EVENT_BSI_CANCEL"},
    {ZQSDB_EVENT_CIB_CANCEL, u"ZQSDB_EVENT_CIB_CANCEL"},
    {ZQSDB_EVENT_USR, u"ZQSDB_EVENT_USR"},
};

// The three manager states; WriteResetState in default_rows.cpp writes ZQSDB_STATEMAN_NO or
// ZQSDB_STATEMAN_BSI from this set.
constexpr CodeName kManagerStateNames[] = {
    {ZQSDB_STATEMAN_NO, u"ZQSDB_STATEMAN_NO"},
    {ZQSDB_STATEMAN_CIB, u"ZQSDB_STATEMAN_CIB"},
    {ZQSDB_STATEMAN_BSI, u"ZQSDB_STATEMAN_BSI"},
};

// Values of the bsi row's state column; a reset writes ZQSDB_STATEBSI_NO, or ZQSDB_STATEBSI_INIT
// when a backup begins.
constexpr CodeName kBsiStateNames[] = {
    {ZQSDB_STATEBSI_NO, u"ZQSDB_STATEBSI_NO"},
    {ZQSDB_STATEBSI_INIT, u"ZQSDB_STATEBSI_INIT"},
    {ZQSDB_STATEBSI_INPROG, u"ZQSDB_STATEBSI_INPROG"},
    {ZQSDB_STATEBSI_CANCEL, u"ZQSDB_STATEBSI_CANCEL"},
    {ZQSDB_STATEBSI_COMPLETED, u"ZQSDB_STATEBSI_COMPLETED"},
    {ZQSDB_STATEBSI_ERROR, u"ZQSDB_STATEBSI_ERROR"},
};

// Values for the bsi row's bsitype column.
constexpr CodeName kBsiTypeNames[] = {
    {ZQSDB_STATEBSITYPE_NONE, u"ZQSDB_STATEBSITYPE_NONE"},
    {ZQSDB_STATEBSITYPE_STATIC, u"ZQSDB_STATEBSITYPE_STATIC"},
    {ZQSDB_STATEBSITYPE_PROTECT, u"ZQSDB_STATEBSITYPE_PROTECT"},
    {ZQSDB_STATEBSITYPE_CANCEL, u"ZQSDB_STATEBSITYPE_CANCEL"},
};

// Values of the cib row's state column; WriteResetCib always writes ZQSDB_STATECIB_NO whatever
// busy is.
constexpr CodeName kCibStateNames[] = {
    {ZQSDB_STATECIB_NO, u"ZQSDB_STATECIB_NO"},
    {ZQSDB_STATECIB_ACT, u"ZQSDB_STATECIB_ACT"},
    {ZQSDB_STATECIB_INPROG, u"ZQSDB_STATECIB_INPROG"},
    {ZQSDB_STATECIB_CANCEL, u"ZQSDB_STATECIB_CANCEL"},
    {ZQSDB_STATECIB_COMPLETED, u"ZQSDB_STATECIB_COMPLETED"},
    {ZQSDB_STATECIB_ERROR, u"ZQSDB_STATECIB_ERROR"},
};

}  // namespace

// Each exported lookup picks exactly one table, so a code valid in one set gets null from the
// others unless the same value appears there too.
const WCHAR* ZQSDB_ErrCodeToStr(DWORD code) {
    return FindName(kErrorNames, code);
}
const WCHAR* ZQSDB_RQCodeToStr(DWORD request) {
    return FindName(kRequestNames, request);
}
const WCHAR* ZQSDB_StateManToStr(DWORD state) {
    return FindName(kManagerStateNames, state);
}
const WCHAR* ZQSDB_StateBSIToStr(DWORD state) {
    return FindName(kBsiStateNames, state);
}
const WCHAR* ZQSDB_StateBSITypeToStr(DWORD type) {
    return FindName(kBsiTypeNames, type);
}
const WCHAR* ZQSDB_StateCIBToStr(DWORD state) {
    return FindName(kCibStateNames, state);
}
