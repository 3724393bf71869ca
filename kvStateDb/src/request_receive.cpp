// The service's request thread takes one waiting request per call.
#include <kvStateDb.h>

#include "request_events.h"

#include <win32/windows.h>

DWORD ZQSDB_GetRQ(DWORD* request) {
    if (request == nullptr) {
        return ZQSDB_ERR_INVALID_WAITEVT;
    }
    *request = 0;
    // WAKEUP first, then in code order; PING is only ever an answer.
    for (DWORD i = 1; i < ZQSDB_EVENT_COUNT; ++i) {
        const kv::statedb::RequestEvent& candidate = kv::statedb::kRequestEvents[i];
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, candidate.name);
        if (event == nullptr) {
            return ZQSDB_ERR_INVALID_HANDLE;
        }
        const DWORD tested = WaitForSingleObject(event, 0);  // takes the signal
        CloseHandle(event);
        if (tested == WAIT_OBJECT_0) {
            *request = candidate.code;
            return ZQSDB_SUCCESS;
        }
        if (tested == WAIT_FAILED) {
            return ZQSDB_ERR_INVALID_WAITEVT;
        }
    }
    return ZQSDB_NOEVENT;
}
