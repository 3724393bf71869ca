// Sending a request to the backup service and waiting for its answer.
#include <kvStateDb.h>

#include "machine_clock.h"
#include "request_events.h"
#include "security_attributes.h"

#include <win32/windows.h>

namespace {

constexpr DWORD kAnswerTests = 120;
constexpr DWORD kAnswerPollMs = 500;
// A sender waits for its turn at most as long as it waits for an answer.
constexpr DWORD kTurnWaitMs = kAnswerTests * kAnswerPollMs;

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() { Close(); }
    void Close() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// One sender at a time: between setting a request and taking its answer, no
// other sender may take the shared PING. Held for the life of the object.
class SenderTurn {
public:
    SenderTurn() {
        constexpr DWORD kAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
        mutex_ = OpenMutexW(kAccess, FALSE, ZQSDB_SENDER_MUTEX_NAME);
        if (mutex_ == nullptr) {
            kv::statedb::SecurityAttributes security(kv::statedb::kSenderMutexDescriptor);
            if (security.valid()) {
                mutex_ = CreateMutexW(security.get(), FALSE, ZQSDB_SENDER_MUTEX_NAME);
            }
        }
        if (mutex_ == nullptr) {  // created meanwhile by another sender
            mutex_ = OpenMutexW(kAccess, FALSE, ZQSDB_SENDER_MUTEX_NAME);
        }
        if (mutex_ != nullptr) {
            const DWORD waited = WaitForSingleObject(mutex_, kTurnWaitMs);
            // An abandoned mutex (a sender that died) is ours all the same.
            owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0;
        }
    }
    ~SenderTurn() {
        if (owned_) {
            ReleaseMutex(mutex_);
        }
        if (mutex_ != nullptr) {
            CloseHandle(mutex_);
        }
    }
    SenderTurn(const SenderTurn&) = delete;
    SenderTurn& operator=(const SenderTurn&) = delete;

    bool owned() const { return owned_; }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

// The service's answer: set PING and return at once.
DWORD SendAnswer() {
    OwnedHandle ping(OpenEventW(EVENT_MODIFY_STATE, FALSE, ZQSDB_EVENT_NAME_PING));
    if (ping.get() == nullptr) {
        return ZQSDB_ERR_INVALID_HANDLE;
    }
    return SetEvent(ping.get()) ? ZQSDB_SUCCESS : ZQSDB_ERR_INVALID_SETEVT;
}

}  // namespace

DWORD ZQSDB_SendRQ(DWORD request) {
    const WCHAR* name = kv::statedb::RequestEventName(request);
    if (name == nullptr) {
        return ZQSDB_ERR_INVALID_RQ;
    }
    if (request == ZQSDB_EVENT_PING) {
        return SendAnswer();
    }
    OwnedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    if (event.get() == nullptr) {
        return ZQSDB_ERR_INVALID_HANDLE;  // the service is not running
    }
    SenderTurn turn;
    if (!turn.owned()) {
        return ZQSDB_ERR_TIMEOUT;
    }
    OwnedHandle ping(OpenEventW(SYNCHRONIZE, FALSE, ZQSDB_EVENT_NAME_PING));
    if (ping.get() != nullptr) {
        // An answer nobody took (to a sender that gave up) must not
        // acknowledge this request.
        WaitForSingleObject(ping.get(), 0);
    }
    const bool set = SetEvent(event.get());
    event.Close();
    if (!set) {
        return ZQSDB_ERR_INVALID_SETEVT;
    }
    if (ping.get() == nullptr) {
        return ZQSDB_ERR_INVALID_HANDLE_REPLY;  // the request stays set
    }
    for (DWORD test = 0; test < kAnswerTests; ++test) {
        if (WaitForSingleObject(ping.get(), 0) == WAIT_OBJECT_0) {
            return ZQSDB_SUCCESS;
        }
        kv::statedb::SleepOnMachineClock(kAnswerPollMs);
    }
    return ZQSDB_ERR_TIMEOUT;  // the request stays set
}
