// Creation of the request events by the service, and the agent's single events.
#include <kvStateDb.h>

#include "request_events.h"
#include "request_receive.h"
#include "security_attributes.h"

#include <win32/windows.h>

using kv::statedb::SecurityAttributes;

// On any failure every slot of events is left as INVALID_HANDLE_VALUE and each event already
// created is closed, so the caller gets all seven handles or none.
DWORD ZQSDB_CreateEvents(HANDLE* events) {
    if (events == nullptr) {
        return ZQSDB_ERR_EVENT_CREATE;
    }
    kv::statedb::ForgetHeldRequestEvents();
    for (DWORD i = 0; i < ZQSDB_EVENT_COUNT; ++i) {
        events[i] = INVALID_HANDLE_VALUE;
    }
    // If the descriptor cannot be built, no event is created and the call fails.
    SecurityAttributes security(kv::statedb::kRequestEventDescriptor);
    HANDLE created[ZQSDB_EVENT_COUNT] = {};
    bool allCreated = security.valid();
    // Creation goes on after a failure; the cleanup below closes whatever did get created.
    for (DWORD i = 0; i < ZQSDB_EVENT_COUNT && security.valid(); ++i) {
        // Auto-reset, not signalled; an existing event of the name is opened.
        created[i] =
            CreateEventW(security.get(), FALSE, FALSE, kv::statedb::kRequestEvents[i].name);
        // CreateEventW reports failure with null, not INVALID_HANDLE_VALUE, hence the null checks
        // here and in the cleanup.
        allCreated = allCreated && created[i] != nullptr;
    }
    if (!allCreated) {
        for (HANDLE handle : created) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
        }
        return ZQSDB_ERR_EVENT_CREATE;
    }
    for (DWORD i = 0; i < ZQSDB_EVENT_COUNT; ++i) {
        events[i] = created[i];
    }
    return ZQSDB_SUCCESS;
}

DWORD ZQSDB_DestroyEvent(HANDLE* event) {
    if (event == nullptr) {
        return ZQSDB_SUCCESS;
    }
    // The request thread's own handles must not keep a stopped service's
    // events alive.
    kv::statedb::ForgetHeldRequestEvents();
    // Accepts a handle already destroyed or never created, and resets it so a second call does
    // nothing.
    if (*event != INVALID_HANDLE_VALUE && *event != nullptr) {
        CloseHandle(*event);
    }
    *event = INVALID_HANDLE_VALUE;
    return ZQSDB_SUCCESS;
}

// Unlike the request events, this uses the single-event security descriptor; on failure *event
// stays INVALID_HANDLE_VALUE.
DWORD ZQSDB_CreateEventLow(const WCHAR* name, HANDLE* event) {
    if (event == nullptr) {
        return ZQSDB_ERR_INVALID_HANDLE;
    }
    *event = INVALID_HANDLE_VALUE;
    SecurityAttributes security(kv::statedb::kSingleEventDescriptor);
    HANDLE created = security.valid() ? CreateEventW(security.get(), FALSE, FALSE, name) : nullptr;
    if (created == nullptr) {
        return ZQSDB_ERR_INVALID_HANDLE;
    }
    *event = created;
    return ZQSDB_SUCCESS;
}
