// kvStateDb: the shared state database KVAgent.db, the cross-process requests
// between the agent and the backup service, and the time, progress and code
// texts both of them use.
//
// Every export has C linkage and returns 0 on success or a code of the range
// 30050-30071 (names from ZQSDB_ErrCodeToStr), unless stated otherwise.
// Wide texts are UTF-16, zero-terminated; out-texts are 512-character buffers.
#pragma once

#include <kv/crt_text_exports.h>
#include <kv/win_types.h>

// --- Result codes ---
#define ZQSDB_SUCCESS 0u
#define ZQSDB_NOEVENT 30050u                   // no request was waiting
#define ZQSDB_ERR_INVALID_RQ 30051u            // a request code outside 30000-30006
#define ZQSDB_ERR_INVALID_SETEVT 30052u        // the request's event could not be set
#define ZQSDB_ERR_INVALID_WAITEVT 30053u       // testing a request event failed
#define ZQSDB_ERR_INVALID_HANDLE 30054u        // a request event could not be opened/created
#define ZQSDB_ERR_INVALID_HANDLE_REPLY 30055u  // the PING event could not be opened
#define ZQSDB_ERR_TIMEOUT 30056u               // no answer within 60 s
#define ZQSDB_ERR_EVENT_CREATE 30057u          // one of the seven events could not be created
#define ZQSDB_DB_OPEN_FAIL 30060u              // the file can be neither opened nor created
#define ZQSDB_DB_SQL_CREATE_FAIL 30061u        // a table of a new file could not be created
#define ZQSDB_DB_SQL_INSERT_FAIL 30062u        // a default row could not be inserted
#define ZQSDB_DB_SQL_RESET_FAIL 30063u         // a reset failed after its retries
#define ZQSDB_DB_GETDATA_FAIL 30064u           // a row could not be read
#define ZQSDB_DB_UPDATE_FAIL 30065u            // a write failed after its retries
#define ZQSDB_DB_PRIVATE_ABSENT 30066u         // a private value is absent (has no name)
#define ZQSDB_DB_SQL_TIMEOUT \
    30067u                       // three failed attempts; of the exports, only
                                 // ZQSDB_openDB gives it (file locked throughout)
#define ZQSDB_DB_VER_OLD 30070u  // version table unreadable, empty or 0
#define ZQSDB_DB_VER_NEW 30071u  // version other than 0 and 1

// --- Request codes and their events ---
#define ZQSDB_EVENT_PING 30000u         // the service's answer
#define ZQSDB_EVENT_WAKEUP 30001u       // is the service up?
#define ZQSDB_EVENT_BSI_STATIC 30002u   // one-time full backup
#define ZQSDB_EVENT_BSI_PROTECT 30003u  // protection backup
#define ZQSDB_EVENT_BSI_CANCEL 30004u   // cancel the full backup
#define ZQSDB_EVENT_CIB_CANCEL 30005u   // cancel continuous protection
#define ZQSDB_EVENT_USR 30006u          // write struct.toc
#define ZQSDB_EVENT_COUNT 7u

#define ZQSDB_EVENT_NAME_PING u"Global\\QM_SIGNAL_PING"
#define ZQSDB_EVENT_NAME_WAKEUP u"Global\\QM_SIGNAL_WAKEUP"
#define ZQSDB_EVENT_NAME_BSI_STATIC u"Global\\QM_SIGNAL_BSI_STATIC"
#define ZQSDB_EVENT_NAME_BSI_PROTECT u"Global\\QM_SIGNAL_BSI_PROTECT"
#define ZQSDB_EVENT_NAME_BSI_CANCEL u"Global\\QM_SIGNAL_BSI_CANCEL"
#define ZQSDB_EVENT_NAME_CIB_CANCEL u"Global\\QM_SIGNAL_CIB_CANCEL"
#define ZQSDB_EVENT_NAME_USR u"Global\\QM_SIGNAL_USR"

// Senders of requests take turns through this mutex (the service's answer
// does not take it).
#define ZQSDB_SENDER_MUTEX_NAME u"Global\\QM_SIGNAL_SENDER"

// --- State values ---
#define ZQSDB_STATEMAN_NO 0u
#define ZQSDB_STATEMAN_CIB 1u
#define ZQSDB_STATEMAN_BSI 2u

#define ZQSDB_STATEBSI_NO 0u
#define ZQSDB_STATEBSI_INIT 1u
#define ZQSDB_STATEBSI_INPROG 2u
#define ZQSDB_STATEBSI_CANCEL 3u
#define ZQSDB_STATEBSI_COMPLETED 4u
#define ZQSDB_STATEBSI_ERROR 5u

#define ZQSDB_STATEBSITYPE_NONE 0u
#define ZQSDB_STATEBSITYPE_STATIC 1u
#define ZQSDB_STATEBSITYPE_PROTECT 2u
#define ZQSDB_STATEBSITYPE_CANCEL 3u

#define ZQSDB_STATECIB_NO 0u
#define ZQSDB_STATECIB_ACT 1u
#define ZQSDB_STATECIB_INPROG 2u
#define ZQSDB_STATECIB_CANCEL 3u
#define ZQSDB_STATECIB_COMPLETED 4u
#define ZQSDB_STATECIB_ERROR 5u

// setthread row selectors.
#define ZQSDB_ROW_STATE 1u
#define ZQSDB_ROW_BSI 2u
#define ZQSDB_ROW_CIB 3u

// --- Fixed texts ---
#define ZQSDB_TEXT_CHARS 512  // every text field and out-text: 511 characters and a zero
#define ZQSDB_UNSET u"QM"     // an unset text field
#define ZQSDB_UNSET_CLIENT u"qmqmqmqmqmqmqmqmqmqm"
#define ZQSDB_DB_FILE_NAME u"KVAgent.db"

// Name/value tables and the private values the system uses.
#define ZQSDB_TABLE_WINSERV u"winserv"
#define ZQSDB_TABLE_GUI u"gui"
#define KVW_CIB_PAUSE u"KVW_CIB_PAUSE"
#define KVW_BSI_SHUTDOWN u"KVW_BSI_SHUTDOWN"
#define KVW_VSS_PREPOST u"KVW_VSS_PREPOST"
#define KVW_BSI_DBG_VSSMODE u"KVW_BSI_DBG_VSSMODE"
#define KVW_DBG_LOG u"KVW_DBG_LOG"
#define KVW_DBG_VSSXML u"KVW_DBG_VSSXML"
#define KVW_DBG_VSSMODE u"KVW_DBG_VSSMODE"

// Flags of the state row that the agent clears one at a time (ZQSDB_setstateflag).
#define ZQSDB_FLAG_UNGRACE u"ungrace"
#define ZQSDB_FLAG_RECOVERED u"recovered"
#define ZQSDB_FLAG_PHYDISKCHG u"phydiskchg"

// --- Records (in-memory only; the file is SQLite's) ---

// The config row and the option row.
typedef struct DbConfigRow {
    WCHAR client[ZQSDB_TEXT_CHARS];  // agent name, lower case
    WCHAR server[ZQSDB_TEXT_CHARS];  // backup server address
    WCHAR cid[ZQSDB_TEXT_CHARS];     // client id given by the server at login
    WCHAR disk[ZQSDB_TEXT_CHARS];    // "1"/"0" per disk of the table of contents
    UINT32 syncint;                  // minutes between two synchronisations
    UINT32 syncdelay;                // milliseconds between two blocks
    INT32 compress;                  // zlib level
    INT32 crypt;                     // 1 through the SSH identity, 0 raw
    UINT32 mapsaveint;               // seconds between two change-map saves
    WCHAR langui[ZQSDB_TEXT_CHARS];
    UINT32 bsiautofire;
    UINT32 lockui;
} DbConfigRow;

typedef struct DbStateRow {
    UINT32 state;       // manager state (ZQSDB_STATEMAN_*)
    UINT32 thread;      // 1 while the service's request thread runs
    UINT32 ungrace;     // 1 after an unclean shutdown was detected
    INT32 recovered;    // set by the recovered-disk check
    UINT32 phydiskchg;  // 1 when the physical disks changed
    UINT32 readerr;     // 1 when a backup met unreadable sectors
} DbStateRow;

typedef struct DbBsiRow {
    UINT32 state;     // ZQSDB_STATEBSI_*
    UINT32 thread;    // 1 while the full-backup thread runs
    UINT32 errcode1;  // stage code of a failure
    INT32 errcode2;   // the failing call's own code
    UINT32 bsitype;   // ZQSDB_STATEBSITYPE_*
    UINT32 percent;   // 0 to 100
    UINT64 bytes;     // amount done in 512-byte sectors
    WCHAR elapsed[ZQSDB_TEXT_CHARS];
    WCHAR eta[ZQSDB_TEXT_CHARS];
    WCHAR lastsnap[ZQSDB_TEXT_CHARS];  // "time, date" of the last snapshot
    UINT64 lastsnapsec;                // the same moment, seconds since 1601
} DbBsiRow;

typedef struct DbCibRow {
    UINT32 state;   // ZQSDB_STATECIB_*
    UINT32 thread;  // 1 while the protection thread runs
    UINT32 errcode1;
    INT32 errcode2;
    WCHAR lastsync[ZQSDB_TEXT_CHARS];  // "time, date" of the last synchronisation
    UINT64 lastsyncsec;                // the same moment, seconds since 1601
} DbCibRow;

// The option row's numeric columns as the file holds them, each in SQLite's
// text form ("10", "-1", "abc"; empty for a NULL): a reader can tell a value
// its DbConfigRow field would cut or turn into 0 from one it holds as written.
typedef struct DbOptionText {
    WCHAR syncint[ZQSDB_TEXT_CHARS];
    WCHAR syncdelay[ZQSDB_TEXT_CHARS];
    WCHAR compress[ZQSDB_TEXT_CHARS];
    WCHAR mapsaveint[ZQSDB_TEXT_CHARS];
} DbOptionText;

// A connection to the state database, owned by the caller; 0 means none.
typedef struct sqlite3* ZQSDB_DBHANDLE;

KV_BEGIN_C

// --- State database ---
KV_EXPORT DWORD ZQSDB_openDB(const WCHAR* path, ZQSDB_DBHANDLE* db);
KV_EXPORT DWORD ZQSDB_closeDB(ZQSDB_DBHANDLE* db);
KV_EXPORT DWORD ZQSDB_resetcfg(ZQSDB_DBHANDLE db);
KV_EXPORT DWORD ZQSDB_resetopt(ZQSDB_DBHANDLE db);
// Variant 1: a full backup begins; any other variant: everything 0 and "QM".
KV_EXPORT DWORD ZQSDB_resetstate(ZQSDB_DBHANDLE db, DWORD variant);
KV_EXPORT DWORD ZQSDB_getconfig(ZQSDB_DBHANDLE db, DbConfigRow* config);
KV_EXPORT DWORD ZQSDB_getstate(ZQSDB_DBHANDLE db, DbStateRow* state, DbBsiRow* bsi, DbCibRow* cib);
// 0, or 30064 when the option row cannot be read (the texts then empty).
KV_EXPORT DWORD ZQSDB_getoptiontext(ZQSDB_DBHANDLE db, DbOptionText* options);
KV_EXPORT DWORD ZQSDB_setconfig(ZQSDB_DBHANDLE db, const DbConfigRow* config);
KV_EXPORT DWORD ZQSDB_setoption(ZQSDB_DBHANDLE db, const DbConfigRow* config);
KV_EXPORT DWORD ZQSDB_setstate(ZQSDB_DBHANDLE db, const DbStateRow* state);
KV_EXPORT DWORD ZQSDB_setbsi(ZQSDB_DBHANDLE db, const DbBsiRow* bsi);
KV_EXPORT DWORD ZQSDB_setcib(ZQSDB_DBHANDLE db, const DbCibRow* cib);
// Writes the rows given (each may be null, not all three) in one transaction,
// each whole as its own write does: the file holds all of them or, after a
// failure, none. 0 or 30065, with the attempts of the other writes.
KV_EXPORT DWORD ZQSDB_setstaterows(ZQSDB_DBHANDLE db, const DbStateRow* state, const DbBsiRow* bsi,
                                   const DbCibRow* cib);
// The same as the service's workers write their rows: of the state row only
// the manager state, thread and read-error columns; its flags (ungrace,
// recovered, phydiskchg) stay as stored.
KV_EXPORT DWORD ZQSDB_setworkerrows(ZQSDB_DBHANDLE db, const DbStateRow* state, const DbBsiRow* bsi,
                                    const DbCibRow* cib);
// row: ZQSDB_ROW_STATE, ZQSDB_ROW_BSI or ZQSDB_ROW_CIB.
KV_EXPORT DWORD ZQSDB_setthread(ZQSDB_DBHANDLE db, DWORD row, DWORD value);
// Writes one flag column of the state row and leaves the others as they are.
// flag: ZQSDB_FLAG_UNGRACE, ZQSDB_FLAG_RECOVERED or ZQSDB_FLAG_PHYDISKCHG; any
// other name writes nothing and gives 30065.
KV_EXPORT DWORD ZQSDB_setstateflag(ZQSDB_DBHANDLE db, const WCHAR* flag, DWORD value);
// value: a 512-character out-text, or null to test presence only. 0 present, 30066 absent.
KV_EXPORT DWORD ZQSDB_getprivate(ZQSDB_DBHANDLE db, const WCHAR* table, const WCHAR* name,
                                 WCHAR* value);
// value null removes the entry.
KV_EXPORT DWORD ZQSDB_setprivate(ZQSDB_DBHANDLE db, const WCHAR* table, const WCHAR* name,
                                 const WCHAR* value);
// Asks SQLite, on a connection of its own, whether the file at path is
// damaged: not a database, or corrupt. Returns 1 when it is, with SQLite's own
// message in `message` (a 512-character out-text, may be null); 0 when it is
// not, or cannot be told (no file, a file held busy by another program).
KV_EXPORT DWORD ZQSDB_checkdamage(const WCHAR* path, WCHAR* message);
// Lowers the client name; 30065 when it was changed.
KV_EXPORT DWORD ZQSDB_bugfix_LC(ZQSDB_DBHANDLE db);

// --- Cross-process requests ---
// events: seven handles in the order PING, WAKEUP, BSI_STATIC, BSI_PROTECT,
// BSI_CANCEL, CIB_CANCEL, USR; all INVALID_HANDLE_VALUE on failure.
KV_EXPORT DWORD ZQSDB_CreateEvents(HANDLE* events);
KV_EXPORT DWORD ZQSDB_DestroyEvent(HANDLE* event);
KV_EXPORT DWORD ZQSDB_SendRQ(DWORD request);
KV_EXPORT DWORD ZQSDB_GetRQ(DWORD* request);
KV_EXPORT DWORD ZQSDB_CreateEventLow(const WCHAR* name, HANDLE* event);

// --- Time, progress and code texts ---
// Whole seconds since 1601-01-01 UTC of fileTime, or of now when it is null.
// text: null, or a 512-character out-text for the local "time, date".
KV_EXPORT ULONGLONG ZQSDB_FTasSec(const FILETIME* fileTime, WCHAR* text);
// percent, elapsed and remaining: out-values; elapsed and remaining are
// 512-character texts. showSeconds 0: "hh:mm", else "hh:mm:ss". Always 0.
KV_EXPORT DWORD ZQSDB_progress(ULONGLONG start, ULONGLONG total, ULONGLONG done, DWORD* percent,
                               WCHAR* elapsed, WCHAR* remaining, DWORD showSeconds);
// The name functions return a constant text, or null outside their tables.
KV_EXPORT const WCHAR* ZQSDB_ErrCodeToStr(DWORD code);
KV_EXPORT const WCHAR* ZQSDB_RQCodeToStr(DWORD request);
KV_EXPORT const WCHAR* ZQSDB_StateManToStr(DWORD state);
KV_EXPORT const WCHAR* ZQSDB_StateBSIToStr(DWORD state);
KV_EXPORT const WCHAR* ZQSDB_StateBSITypeToStr(DWORD type);
KV_EXPORT const WCHAR* ZQSDB_StateCIBToStr(DWORD state);

KV_END_C

KV_DECLARE_CRT_TEXT_CONVERSIONS(ZQSDB);
