/*
 * Writes row 1 of the config, option, state, bsi and cib tables with fixed default values, either
 * as a fresh INSERT or as an UPDATE of rowid 1. Each table's pair of statements lives in a
 * RowStatements constant. Every public writer hands its value list to Write, which picks the
 * statement and runs it through ExecWithRetry. Values bind to ?1, ?2 and so on in list order, so a
 * column added to a statement needs its value added at the same position in the matching writer.
 */
#include "default_rows.h"

#include "retry.h"

#include <kvStateDb.h>

namespace kv::statedb {
namespace {

struct RowStatements {
    const WCHAR* insert;
    const WCHAR* update;  // row 1 only
};

constexpr RowStatements kConfig = {
    u"INSERT INTO config (client, server, cid, disk) VALUES (?1, ?2, ?3, ?4)",
    u"UPDATE config SET client = ?1, server = ?2, cid = ?3, disk = ?4 WHERE rowid = 1"};

constexpr RowStatements kOption = {
    u"INSERT INTO option (syncint, syncdelay, compress, crypt, mapsaveint, langui, bsiautofire, "
    u"lockui) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    u"UPDATE option SET syncint = ?1, syncdelay = ?2, compress = ?3, crypt = ?4, "
    u"mapsaveint = ?5, langui = ?6, bsiautofire = ?7, lockui = ?8 WHERE rowid = 1"};

constexpr RowStatements kState = {
    u"INSERT INTO state (state, thread, ungrace, recovered, phydiskchg, readerr) "
    u"VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    u"UPDATE state SET state = ?1, thread = ?2, ungrace = ?3, recovered = ?4, "
    u"phydiskchg = ?5, readerr = ?6 WHERE rowid = 1"};

constexpr RowStatements kBsi = {
    u"INSERT INTO bsi (state, thread, errcode1, errcode2, bsitype, percent, bytes, elapsed, "
    u"eta, lastsnap, lastsnapsec) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
    u"UPDATE bsi SET state = ?1, thread = ?2, errcode1 = ?3, errcode2 = ?4, bsitype = ?5, "
    u"percent = ?6, bytes = ?7, elapsed = ?8, eta = ?9, lastsnap = ?10, lastsnapsec = ?11 "
    u"WHERE rowid = 1"};

constexpr RowStatements kCib = {
    u"INSERT INTO cib (state, thread, errcode1, errcode2, lastsync, lastsyncsec) "
    u"VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    u"UPDATE cib SET state = ?1, thread = ?2, errcode1 = ?3, errcode2 = ?4, lastsync = ?5, "
    u"lastsyncsec = ?6 WHERE rowid = 1"};

// The same value list serves both statements, so insert and update must name their columns in the
// same order.
DWORD Write(sqlite3* db, const RowStatements& statements, bool insert, SqlValues values) {
    return ExecWithRetry(db, insert ? statements.insert : statements.update, values);
}

using V = SqlValue;

}  // namespace

// client takes ZQSDB_UNSET_CLIENT, the value ZQSDB_bugfix_LC also writes over an old ZQSDB_UNSET
// client, while server, cid and disk take ZQSDB_UNSET.
DWORD WriteDefaultConfig(sqlite3* db, bool insert) {
    return Write(db, kConfig, insert,
                 {V::Text(ZQSDB_UNSET_CLIENT), V::Text(ZQSDB_UNSET), V::Text(ZQSDB_UNSET),
                  V::Text(ZQSDB_UNSET)});
}

// compress and crypt are bound as signed values (-1 and 1); the rest are unsigned numbers except
// langui, which is text.
DWORD WriteDefaultOption(sqlite3* db, bool insert) {
    return Write(db, kOption, insert,
                 {V::Unsigned(10), V::Unsigned(0), V::Signed(-1), V::Signed(1), V::Unsigned(60),
                  V::Text(ZQSDB_UNSET), V::Unsigned(0), V::Unsigned(0)});
}

DWORD WriteResetState(sqlite3* db, bool insert, bool busy) {
    return Write(
        db, kState, insert,
        {V::Unsigned(busy ? ZQSDB_STATEMAN_BSI : ZQSDB_STATEMAN_NO), V::Unsigned(busy ? 1 : 0),
         V::Unsigned(0), V::Signed(0), V::Unsigned(0), V::Unsigned(0)});
}

DWORD WriteResetBsi(sqlite3* db, bool insert, bool busy) {
    return Write(
        db, kBsi, insert,
        {V::Unsigned(busy ? ZQSDB_STATEBSI_INIT : ZQSDB_STATEBSI_NO), V::Unsigned(busy ? 1 : 0),
         V::Unsigned(0), V::Signed(0), V::Unsigned(0), V::Unsigned(0), V::Unsigned64(0),
         V::Text(ZQSDB_UNSET), V::Text(ZQSDB_UNSET), V::Text(ZQSDB_UNSET), V::Unsigned64(0)});
}

// Only the thread column follows busy; the cib state stays ZQSDB_STATECIB_NO for a starting backup
// too.
DWORD WriteResetCib(sqlite3* db, bool insert, bool busy) {
    return Write(db, kCib, insert,
                 {V::Unsigned(ZQSDB_STATECIB_NO), V::Unsigned(busy ? 1 : 0), V::Unsigned(0),
                  V::Signed(0), V::Text(ZQSDB_UNSET), V::Unsigned64(0)});
}

}  // namespace kv::statedb
