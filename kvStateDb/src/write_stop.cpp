/*
 * Holds a thread forever after a write when KV_STATEDB_STOP_AFTER lists that row and state as
 * "row=state".
 */
#include "write_stop.h"

#include <win32/process.h>
#include <win32/sync.h>
#include <win32/wformat.h>
#include <win32/wtext.h>

namespace kv::statedb {

namespace {

constexpr DWORD kListChars = 128;

bool Listed(const WCHAR* list, const WCHAR* entry) {
    const size_t length = KvWcsLen(entry);
    for (const WCHAR* at = list; *at != 0;) {
        // Matches whole entries only: "bsi=4" is not found in "bsi=40", but it is found in
        // "bsi=40,bsi=4".
        if (KvWcsNCmp(at, entry, length) == 0 && (at[length] == u',' || at[length] == 0)) {
            return true;
        }
        const WCHAR* comma = KvWcsChr(at, u',');
        if (comma == nullptr) {
            break;
        }
        at = comma + 1;
    }
    return false;
}

}  // namespace

void StopAfterWriteIfAsked(const WCHAR* row, UINT32 state) {
    WCHAR list[kListChars];
    const DWORD length = GetEnvironmentVariableW(u"KV_STATEDB_STOP_AFTER", list, kListChars);
    // Zero means unset or empty. A value too long for the buffer returns its needed size, at least
    // 128, and is ignored.
    if (length == 0 || length >= kListChars) {
        return;
    }
    WCHAR entry[32];
    KvFormatW(entry, 32, u"%s=%u", row, state);
    if (!Listed(list, entry)) {
        return;
    }
    for (;;) {
        Sleep(60 * 1000);
    }
}

}  // namespace kv::statedb
