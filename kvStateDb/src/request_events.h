// The seven request events and their codes.
#pragma once

#include <kvStateDb.h>

namespace kv::statedb {

struct RequestEvent {
    DWORD code;
    const WCHAR* name;
};

// In code order: PING first, then the requests in the order the service's
// request thread tests them.
inline constexpr RequestEvent kRequestEvents[ZQSDB_EVENT_COUNT] = {
    {ZQSDB_EVENT_PING, ZQSDB_EVENT_NAME_PING},
    {ZQSDB_EVENT_WAKEUP, ZQSDB_EVENT_NAME_WAKEUP},
    {ZQSDB_EVENT_BSI_STATIC, ZQSDB_EVENT_NAME_BSI_STATIC},
    {ZQSDB_EVENT_BSI_PROTECT, ZQSDB_EVENT_NAME_BSI_PROTECT},
    {ZQSDB_EVENT_BSI_CANCEL, ZQSDB_EVENT_NAME_BSI_CANCEL},
    {ZQSDB_EVENT_CIB_CANCEL, ZQSDB_EVENT_NAME_CIB_CANCEL},
    {ZQSDB_EVENT_USR, ZQSDB_EVENT_NAME_USR},
};

// The event name of a request code 30000-30006, else null.
inline const WCHAR* RequestEventName(DWORD code) {
    return code >= ZQSDB_EVENT_PING && code <= ZQSDB_EVENT_USR
               ? kRequestEvents[code - ZQSDB_EVENT_PING].name
               : nullptr;
}

}  // namespace kv::statedb
