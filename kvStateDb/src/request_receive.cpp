// The service's request thread takes one waiting request per call.
//
// The six request events are opened once and held between calls: a call is
// then a single look at all of them at the host. The handles are dropped when
// the service creates or destroys its events (so a stopped service leaves no
// event behind) and when a look fails (handles of a host that restarted), and
// are opened again by the next call.
#include <kvStateDb.h>

#include "request_events.h"
#include "request_receive.h"

#include <win32/windows.h>

#include <mutex>

namespace kv::statedb {
namespace {

// WAKEUP first, then in code order; PING is only ever an answer.
constexpr DWORD kTakenCount = ZQSDB_EVENT_COUNT - 1;

const RequestEvent& Taken(DWORD index) {
    return kRequestEvents[index + 1];
}

struct HeldEvents {
    std::mutex lock;
    HANDLE handles[kTakenCount] = {};
    bool open = false;
};

// Never destroyed: a request thread may still take requests while the
// process's globals go.
HeldEvents& Held() {
    static HeldEvents* held = new HeldEvents;
    return *held;
}

void CloseHeld(HeldEvents& held) {
    if (!held.open) {
        return;
    }
    for (HANDLE& handle : held.handles) {
        CloseHandle(handle);
        handle = nullptr;
    }
    held.open = false;
}

// All six or none.
bool OpenHeld(HeldEvents& held) {
    for (DWORD i = 0; i < kTakenCount; ++i) {
        held.handles[i] = OpenEventW(SYNCHRONIZE, FALSE, Taken(i).name);
        if (held.handles[i] == nullptr) {
            for (DWORD j = 0; j < i; ++j) {
                CloseHandle(held.handles[j]);
                held.handles[j] = nullptr;
            }
            return false;
        }
    }
    held.open = true;
    return true;
}

}  // namespace

void ForgetHeldRequestEvents() {
    HeldEvents& held = Held();
    std::lock_guard<std::mutex> guard(held.lock);
    CloseHeld(held);
}

}  // namespace kv::statedb

DWORD ZQSDB_GetRQ(DWORD* request) {
    using namespace kv::statedb;
    if (request == nullptr) {
        return ZQSDB_ERR_INVALID_WAITEVT;
    }
    *request = 0;
    HeldEvents& held = Held();
    std::lock_guard<std::mutex> guard(held.lock);
    for (;;) {
        const bool openedNow = !held.open;
        if (openedNow && !OpenHeld(held)) {
            return ZQSDB_ERR_INVALID_HANDLE;
        }
        // Without waiting: the first signalled event in their order is taken,
        // the others keep their signal for the next call.
        const DWORD tested = WaitForMultipleObjects(kTakenCount, held.handles, FALSE, 0);
        if (tested < WAIT_OBJECT_0 + kTakenCount) {  // WAIT_OBJECT_0 is 0
            *request = Taken(tested - WAIT_OBJECT_0).code;
            return ZQSDB_SUCCESS;
        }
        if (tested == WAIT_TIMEOUT) {
            return ZQSDB_NOEVENT;
        }
        CloseHeld(held);
        if (openedNow) {
            return ZQSDB_ERR_INVALID_WAITEVT;
        }
        // Held handles that no longer work: open the events once more.
    }
}
