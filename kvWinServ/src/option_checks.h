// The option values as the service reads them: checked against what can work
// before any of them is used.
#pragma once

#include <kvStateDb.h>

namespace kvws {

// Reads the config and option rows into `config` (ZQSDB_getconfig's code) and
// checks every option value as the file holds it: syncint and mapsaveint whole
// numbers of at least 1 (mapsaveint at most what a wait in milliseconds holds),
// syncdelay a whole number of 0 to 60,000 ms, compress a zlib level of -1 to 9.
// Each value outside that, or text that is not a whole number, is logged as
// "<context>_BadOption - <name>: <value>". *optionsWork tells whether all of
// them passed; when the rows could not be read it is left true.
DWORD ReadCheckedConfig(ZQSDB_DBHANDLE db, DbConfigRow* config, const WCHAR* context,
                        bool* optionsWork);

// The options, as bits of the set of those whose stored value failed its check.
enum CheckedOption : UINT32 {
    kOptionSyncInt = 1u << 0,
    kOptionSyncDelay = 1u << 1,
    kOptionCompress = 1u << 2,
    kOptionMapSaveInt = 1u << 3,
};
// The same read and log; *badOptions is the set of options that failed (0 when
// all passed or the rows could not be read).
DWORD ReadCheckedConfig(ZQSDB_DBHANDLE db, DbConfigRow* config, const WCHAR* context,
                        UINT32* badOptions);

// The values a new option row holds: minutes between two syncs, seconds
// between two map saves, milliseconds between two blocks, the zlib level.
constexpr UINT32 kDefaultSyncIntMinutes = 10;
constexpr UINT32 kDefaultMapSaveIntSeconds = 60;
constexpr UINT32 kDefaultSyncDelayMs = 0;
constexpr INT32 kDefaultCompressLevel = -1;

// A stored value that is a whole decimal number ("-" and digits only) within
// [low, high].
bool IsWholeNumberIn(const WCHAR* text, long long low, long long high);

}  // namespace kvws
