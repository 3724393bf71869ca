// Events, mutexes and waits.
#include <errno.h>
#include <kv/winsim_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <win32/sync.h>
#include <win32/wtext.h>

#include <new>
#include <optional>
#include <set>
#include <string>

#include "internal/handles.h"
#include "internal/host_client.h"
#include "internal/machine_clock.h"
#include "internal/remote_object.h"
#include "internal/security_blob.h"
#include "internal/waitable.h"

namespace kvw {

namespace {

// A waiting thread's wake-up descriptor.
struct WakeUp {
    // A non-blocking eventfd starting at zero. If creation fails, fd is negative and prepareWake
    // reports the failure.
    WakeUp() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeUp() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Adds one to the counter, which makes the descriptor readable to ppoll.
    void Signal() const {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof(one));
    }
    // One read returns and resets the whole counter, so any number of signals since the last drain
    // are consumed at once. Being non-blocking, it returns at once when nothing was signaled.
    void Drain() const {
        uint64_t v;
        [[maybe_unused]] ssize_t n = read(fd, &v, sizeof(v));
    }
    int fd;
};

// Holds every sleeping waiter's wake-up, guarded by WaiterListLock. Both are leaked heap objects,
// so they stay valid while statics are destroyed at exit.
std::set<const WakeUp*>& Waiters() {
    static auto* waiters = new std::set<const WakeUp*>;
    return *waiters;
}

std::mutex& WaiterListLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Keeps a wake-up in Waiters for exactly this object's lifetime, so WakeWaiters never signals a
// closed descriptor.
struct WaiterRegistration {
    explicit WaiterRegistration(const WakeUp* w) : wake(w) {
        std::lock_guard<std::mutex> guard(WaiterListLock());
        Waiters().insert(w);
    }
    ~WaiterRegistration() {
        std::lock_guard<std::mutex> guard(WaiterListLock());
        Waiters().erase(wake);
    }
    const WakeUp* wake;
};

// The answer of the host to one remote wait.
struct RemoteWaitState {
    // m guards the three fields below: the host's reply callback writes them and the waiting
    // thread reads them.
    std::mutex m;
    bool answered = false;
    DWORD status = 0;
    uint32_t result = 0;
};

// Exactly one of the two pointers is set for each waited handle.
struct WaitItem {
    std::shared_ptr<LocalWaitable> local;
    std::shared_ptr<RemoteObject> remote;
};

// Returns the host's answer for one object that a timed-out or mixed wait took
// but will not report: mutexes are released, events set again.
void GiveBack(const std::shared_ptr<RemoteObject>& object) {
    wire::WireWriter w;
    w.U32(object->hostHandle);
    if (object->objectType == KV_WS_OBJECT_MUTEX) {
        w.U32(CurrentThreadId());
        HostCall(KV_WS_OBJ_RELEASE_MUTEX, w.Bytes());
    } else {
        HostCall(KV_WS_OBJ_SET_EVENT, w.Bytes());
    }
}

// Returns the Win32 wait result: for a wait-any, the object's index (plus WAIT_ABANDONED_0 if
// abandoned); for a wait-all, WAIT_OBJECT_0 or WAIT_ABANDONED_0; otherwise WAIT_TIMEOUT or
// WAIT_FAILED. All remote objects go to the host in one request. Local ones are checked under
// WaitLock and slept on with ppoll.
DWORD WaitItems(std::vector<WaitItem>& items, bool waitAll, DWORD milliseconds) {
    const DWORD thread = CurrentThreadId();
    // Machine milliseconds are converted to wall-clock nanoseconds; -1 means no deadline.
    const int64_t deadline =
        milliseconds == INFINITE ? -1 : WallNowNs() + MachineMsToWallNs(milliseconds);
    // What wakes this waiter when an object it waits on is signaled: made only
    // when the wait has to sleep (or waits on the host's objects), so that a
    // look at objects that are ready, or a wait without time, costs no
    // descriptor.
    std::shared_ptr<WakeUp> wake;
    std::optional<WaiterRegistration> registration;
    auto prepareWake = [&]() -> bool {
        wake = std::make_shared<WakeUp>();
        if (wake->fd < 0) {
            return false;
        }
        registration.emplace(wake.get());
        return true;
    };

    // remoteIndex[k] is the item index of the k-th remote handle, used to turn the host's answer
    // back into the caller's index.
    std::vector<DWORD> remoteIndex;
    std::vector<uint32_t> remoteHandles;
    for (DWORD i = 0; i < items.size(); ++i) {
        if (items[i].remote) {
            // Waiting on a named mutex can make this thread its owner at the host, so the host
            // must later hear of the thread's end.
            if (items[i].remote->objectType == KV_WS_OBJECT_MUTEX) {
                NoteThreadStateAtHost();
            }
            remoteIndex.push_back(i);
            remoteHandles.push_back(items[i].remote->hostHandle);
        }
    }
    // Any remote item needs the wake-up at once, because the host's reply is delivered by
    // signaling it.
    if (!remoteIndex.empty() && !prepareWake()) {
        return Fail(ErrorFromErrno(errno), WAIT_FAILED);
    }
    std::shared_ptr<RemoteWaitState> remote;
    uint32_t remoteRequest = 0;
    bool remoteGranted = false;
    bool remoteAbandoned = false;

    auto startRemote = [&]() -> bool {
        remote = std::make_shared<RemoteWaitState>();
        wire::WireWriter w;
        w.U32(waitAll ? 1 : 0);
        w.U32(thread);
        w.U32(static_cast<uint32_t>(remoteHandles.size()));
        for (uint32_t h : remoteHandles) {
            w.U32(h);
        }
        // The callback holds its own references, so a reply arriving after this wait returned
        // still writes into live state and signals a live descriptor.
        auto state = remote;
        auto wakeRef = wake;
        return HostSend(
            KV_WS_OBJ_WAIT, w.Bytes(),
            [state, wakeRef](DWORD status, std::vector<uint8_t> payload) {
                wire::WireReader r(payload);
                uint32_t result = r.U32();
                {
                    std::lock_guard<std::mutex> guard(state->m);
                    state->status = status;
                    state->result = result;
                    state->answered = true;
                }
                wakeRef->Signal();
            },
            &remoteRequest);
    };
    // Cancels the pending remote wait; afterwards `remote` holds its answer
    // (a grant that raced the cancel, or ERROR_OPERATION_ABORTED).
    auto cancelRemote = [&]() {
        wire::WireWriter w;
        w.U32(remoteRequest);
        HostCall(KV_WS_OBJ_CANCEL_WAIT, w.Bytes());
        std::lock_guard<std::mutex> guard(remote->m);
        if (!remote->answered) {  // the host went away
            remote->answered = true;
            remote->status = ERROR_INVALID_HANDLE;
        }
    };
    auto remoteAnswered = [&]() {
        std::lock_guard<std::mutex> guard(remote->m);
        return remote->answered;
    };
    // The low seven bits give the position among the remote handles, and WAIT_ABANDONED_0 marks
    // abandonment. With remoteIndex {0, 2}, a result of WAIT_ABANDONED_0 + 1 gives 2 +
    // WAIT_ABANDONED_0.
    auto remoteResultIndex = [&]() -> DWORD {
        uint32_t r = remote->result;
        return remoteIndex[r & 0x7Fu] + (r & WAIT_ABANDONED_0);
    };

    bool remotePending = false;
    for (;;) {
        // A wait-all first has the host grant every remote object, then waits for the local ones
        // while holding them. A new request is sent only when none is pending or granted.
        if (!remoteIndex.empty() && !remotePending && !remoteGranted) {
            if (!startRemote()) {
                return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
            }
            remotePending = true;
        }
        if (remotePending && remoteAnswered()) {
            remotePending = false;
            if (remote->status != 0) {
                return Fail(remote->status, WAIT_FAILED);
            }
            // For a wait-any, a remote grant ends the wait. For a wait-all, the grant is
            // remembered along with whether an object was abandoned.
            if (!waitAll) {
                return remoteResultIndex();
            }
            remoteGranted = true;
            remoteAbandoned = (remote->result & WAIT_ABANDONED_0) != 0;
        }

        std::unique_lock<std::mutex> lock(WaitLock());
        if (!waitAll) {
            // Items are tried in order, so the lowest-indexed signaled local object is the one
            // taken.
            for (DWORD i = 0; i < items.size(); ++i) {
                if (!items[i].local || !items[i].local->IsSignaled(thread)) {
                    continue;
                }
                if (remotePending) {
                    // Settle the remote wait first: a grant that raced this
                    // signal wins, and the local object stays untouched.
                    lock.unlock();
                    cancelRemote();
                    remotePending = false;
                    if (remote->status == 0) {
                        return remoteResultIndex();
                    }
                    lock.lock();
                    if (!items[i].local->IsSignaled(thread)) {
                        break;  // taken meanwhile: wait again
                    }
                }
                // Testing and acquiring both happen under WaitLock, so no other waiter can take
                // the object in between.
                bool abandoned = items[i].local->Acquire(thread);
                return i + (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0);
            }
        } else if (remoteIndex.empty() || remoteGranted) {
            bool all = true;
            for (auto& item : items) {
                if (item.local && !item.local->IsSignaled(thread)) {
                    all = false;
                    break;
                }
            }
            if (all) {
                bool abandoned = remoteAbandoned;
                for (auto& item : items) {
                    if (item.local) {
                        // Acquire is evaluated before the ||, so every local item is taken even
                        // after abandoned is already true.
                        abandoned = item.local->Acquire(thread) || abandoned;
                    }
                }
                return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            }
        }
        // Released before sleeping so that signalers can take it.
        lock.unlock();

        int64_t now = WallNowNs();
        if (deadline >= 0 && now >= deadline) {
            // At the deadline a pending remote wait is cancelled. A grant that raced the cancel
            // still wins for a wait-any; for a wait-all it is handed back below with any earlier
            // grant.
            if (remotePending) {
                cancelRemote();
                remotePending = false;
                if (remote->status == 0) {
                    if (!waitAll) {
                        return remoteResultIndex();
                    }
                    remoteGranted = true;
                }
            }
            if (remoteGranted) {
                for (DWORD i : remoteIndex) {
                    GiveBack(items[i].remote);
                }
            }
            return WAIT_TIMEOUT;
        }
        // A remote answer that arrived meanwhile is handled at the top of the loop instead of
        // sleeping.
        if (remotePending && remoteAnswered()) {
            continue;
        }
        if (!wake) {
            if (!prepareWake()) {
                return Fail(ErrorFromErrno(errno), WAIT_FAILED);
            }
            continue;  // a signal from now on wakes it: look at the objects again first
        }
        // ppoll watches the wake-up and every local object that has a descriptor of its own. A
        // local object without one is woken only through WakeWaiters.
        std::vector<pollfd> fds;
        fds.push_back({wake->fd, POLLIN, 0});
        for (auto& item : items) {
            int fd = item.local ? item.local->PollDescriptor() : -1;
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline >= 0) {
            // The time left is split into seconds and nanoseconds: 1.5 s left gives tv_sec 1 and
            // tv_nsec 500000000. ppoll's result is not examined, because every pass rechecks the
            // objects.
            int64_t left = deadline - now;
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
            timeout = &ts;
        }
        ppoll(fds.data(), fds.size(), timeout, nullptr);
        // Draining lets the next ppoll sleep until a new signal. A signal drained here is not
        // lost, since the objects are looked at again under WaitLock first.
        wake->Drain();
    }
}

// A local stand-in that is never signaled (waiting on the current process or
// thread).
std::shared_ptr<LocalWaitable> NeverSignaled() {
    // Manual-reset and unsignaled, and nothing here sets it, so a wait on the current process or
    // thread ends only by timeout or another object. One shared object serves all such waits.
    static auto* never =
        new std::shared_ptr<LocalWaitable>(std::make_shared<LocalEvent>(true, false));
    return *never;
}

// The connection number is read before the call, tying the handle to the connection that made the
// host object; after a reconnect, Current() is false and the handle is refused. A success with
// ERROR_ALREADY_EXISTS tells the caller an existing named object was opened. The object type
// follows the request kind: a create-mutex request makes a mutex, anything else an event.
HANDLE CreateRemote(uint32_t kind, uint32_t first, uint32_t second, DWORD access,
                    LPSECURITY_ATTRIBUTES security, LPCWSTR name) {
    std::vector<uint8_t> blob;
    if (!SecurityBlobOf(security, blob)) {
        return Fail(ERROR_INVALID_SECURITY_DESCR, static_cast<HANDLE>(nullptr));
    }
    wire::WireWriter w;
    w.U32(first);
    w.U32(second);
    w.U32(access);
    w.Str(name, KvWcsLen(name));
    w.Blob(blob);
    std::vector<uint8_t> reply;
    const uint64_t connection = HostConnectionNumber();
    DWORD status = HostCall(kind, w.Bytes(), &reply);
    if (status != 0) {
        return Fail(status, static_cast<HANDLE>(nullptr));
    }
    wire::WireReader r(reply);
    uint32_t hostHandle = r.U32();
    bool existed = r.U32() != 0;
    auto object = std::make_shared<RemoteObject>(
        kind == KV_WS_OBJ_CREATE_MUTEX ? KV_WS_OBJECT_MUTEX : KV_WS_OBJECT_EVENT, hostHandle,
        connection);
    HANDLE h = InsertHandle(object, access, security != nullptr && security->bInheritHandle);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// A name is required. The reply's first value is the host handle, tied to the connection read
// before the call.
HANDLE OpenRemote(uint32_t type, DWORD access, BOOL inherit, LPCWSTR name) {
    if (name == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    wire::WireWriter w;
    w.U32(type);
    w.U32(access);
    w.Str(name, KvWcsLen(name));
    std::vector<uint8_t> reply;
    const uint64_t connection = HostConnectionNumber();
    DWORD status = HostCall(KV_WS_OBJ_OPEN, w.Bytes(), &reply);
    if (status != 0) {
        return Fail(status, static_cast<HANDLE>(nullptr));
    }
    wire::WireReader r(reply);
    auto object = std::make_shared<RemoteObject>(type, r.U32(), connection);
    return InsertHandle(object, access, inherit != 0);
}

// SetEvent/ResetEvent on a remote event.
BOOL RemoteEventCall(const std::shared_ptr<RemoteObject>& object, uint32_t kind) {
    // A handle from an earlier host connection is refused rather than sent with a stale host
    // handle.
    if (!object->Current()) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    wire::WireWriter w;
    w.U32(object->hostHandle);
    DWORD status = HostCall(kind, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

}  // namespace

namespace {

// What a thread owns when it ends: its local mutexes are abandoned, and the
// host abandons its named ones and drops its message queue.
struct ThreadEnd {
    // Runs as the thread exits. Each live local mutex the thread still holds is freed and marked
    // abandoned, and waiters are woken after WaitLock is released. The host is told only if the
    // thread noted state there.
    ~ThreadEnd() {
        bool woke = false;
        {
            std::lock_guard<std::mutex> lock(WaitLock());
            for (auto& weak : localMutexes) {
                auto mutex = weak.lock();
                if (mutex && mutex->recursion > 0 && mutex->owner == thread) {
                    mutex->recursion = 0;
                    mutex->owner = 0;
                    mutex->abandoned = true;
                    woke = true;
                }
            }
        }
        if (woke) {
            WakeWaiters();
        }
        if (hasStateAtHost) {
            wire::WireWriter w;
            w.U32(thread);
            HostSend(KV_WS_OBJ_THREAD_ENDED, w.Bytes(), nullptr, nullptr);
        }
    }
    DWORD thread = CurrentThreadId();
    bool hasStateAtHost = false;
    // Weak pointers, so a closed mutex is not kept alive by this list.
    std::vector<std::weak_ptr<LocalMutex>> localMutexes;
};

ThreadEnd& ThisThreadEnd() {
    thread_local ThreadEnd end;
    return end;
}

}  // namespace

// Expired entries are pruned before this mutex is added, so the list does not grow with closed
// mutexes.
void LocalMutex::NoteOwnedByThisThread() {
    auto& list = ThisThreadEnd().localMutexes;
    for (auto it = list.begin(); it != list.end();) {
        it = it->expired() ? list.erase(it) : std::next(it);
    }
    list.push_back(std::static_pointer_cast<LocalMutex>(shared_from_this()));
}

void NoteThreadStateAtHost() {
    ThisThreadEnd().hasStateAtHost = true;
}

// A leaked static guarding the state of every local waitable, such as signaled flags and mutex
// owners.
std::mutex& WaitLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Signals every registered waiter, not only those waiting on the changed object. Each one rechecks
// its objects and sleeps again if none is ready.
void WakeWaiters() {
    std::lock_guard<std::mutex> guard(WaiterListLock());
    for (const WakeUp* w : Waiters()) {
        w->Signal();
    }
}

bool RemoteObject::Current() const {
    return connection == HostConnectionNumber();
}

// A handle from an earlier connection is not closed at the host, whose copy went away with that
// connection.
RemoteObject::~RemoteObject() {
    if (!Current()) {
        return;  // the host dropped it with its connection
    }
    wire::WireWriter w;
    w.U32(hostHandle);
    HostSend(KV_WS_OBJ_CLOSE, w.Bytes(), nullptr, nullptr);
}

}  // namespace kvw

using namespace kvw;

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    // A null or empty name gives a process-local event that no other process can open. Any other
    // name goes to the host.
    if (name == nullptr || name[0] == 0) {
        auto event = std::make_shared<LocalEvent>(manualReset != 0, initialState != 0);
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(event, EVENT_ALL_ACCESS,
                            security != nullptr && security->bInheritHandle);
    }
    return CreateRemote(KV_WS_OBJ_CREATE_EVENT, manualReset ? 1 : 0, initialState ? 1 : 0,
                        EVENT_ALL_ACCESS, security, name);
}

HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenRemote(KV_WS_OBJECT_EVENT, access, inherit, name);
}

BOOL SetEvent(HANDLE event) {
    if (auto local = LookupAs<LocalEvent>(event, Kind::Event)) {
        {
            std::lock_guard<std::mutex> guard(WaitLock());
            local->signaled = true;
        }
        WakeWaiters();
        return TRUE;
    }
    if (auto remote = LookupAs<RemoteObject>(event, Kind::RemoteObject)) {
        return RemoteEventCall(remote, KV_WS_OBJ_SET_EVENT);
    }
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL ResetEvent(HANDLE event) {
    if (auto local = LookupAs<LocalEvent>(event, Kind::Event)) {
        std::lock_guard<std::mutex> guard(WaitLock());
        local->signaled = false;
        return TRUE;
    }
    if (auto remote = LookupAs<RemoteObject>(event, Kind::RemoteObject)) {
        return RemoteEventCall(remote, KV_WS_OBJ_RESET_EVENT);
    }
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name) {
    if (name == nullptr || name[0] == 0) {
        auto mutex = std::make_shared<LocalMutex>();
        if (initialOwner) {
            mutex->Acquire(CurrentThreadId());
        }
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(mutex, MUTEX_ALL_ACCESS,
                            security != nullptr && security->bInheritHandle);
    }
    // Noted before the call, so the host is told when this owning thread ends.
    if (initialOwner) {
        NoteThreadStateAtHost();
    }
    return CreateRemote(KV_WS_OBJ_CREATE_MUTEX, initialOwner ? 1 : 0, CurrentThreadId(),
                        MUTEX_ALL_ACCESS, security, name);
}

HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenRemote(KV_WS_OBJECT_MUTEX, access, inherit, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
    if (auto local = LookupAs<LocalMutex>(mutex, Kind::Mutex)) {
        {
            std::lock_guard<std::mutex> guard(WaitLock());
            // Only the owning thread, with a count above zero, may release. Each release undoes
            // one acquisition, and the mutex is free once the count reaches zero.
            if (local->recursion == 0 || local->owner != CurrentThreadId()) {
                return Fail(ERROR_NOT_OWNER, FALSE);
            }
            --local->recursion;
        }
        // Waiters are woken after every release, even one that leaves the mutex still held.
        WakeWaiters();
        return TRUE;
    }
    if (auto remote = LookupAs<RemoteObject>(mutex, Kind::RemoteObject)) {
        if (!remote->Current()) {
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        }
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        w.U32(CurrentThreadId());
        DWORD status = HostCall(KV_WS_OBJ_RELEASE_MUTEX, w.Bytes());
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    std::vector<WaitItem> items(count);
    for (DWORD i = 0; i < count; ++i) {
        // The pseudo-handles for the current process and thread are accepted but are never
        // signaled.
        if (handles[i] == CurrentProcessPseudoHandle() ||
            handles[i] == CurrentThreadPseudoHandle()) {
            items[i].local = NeverSignaled();
            continue;
        }
        HandleEntry e;
        if (!LookupHandle(handles[i], e)) {
            return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        }
        switch (e.object->kind) {
            case Kind::Event:
            case Kind::Mutex:
            case Kind::Thread:
            case Kind::Process:
                items[i].local = std::static_pointer_cast<LocalWaitable>(e.object);
                break;
            case Kind::RemoteObject:
                items[i].remote = std::static_pointer_cast<RemoteObject>(e.object);
                if (!items[i].remote->Current()) {
                    return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
                }
                break;
            default:
                return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        }
    }
    // A wait-all rejects the same object twice, comparing objects rather than handles, so two
    // handles to one object also fail. A wait-any allows it.
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            for (DWORD j = i + 1; j < count; ++j) {
                bool same = (items[i].local && items[i].local == items[j].local) ||
                            (items[i].remote && items[i].remote == items[j].remote);
                if (same) {
                    return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
                }
            }
        }
    }
    return WaitItems(items, waitAll != 0, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
    // Zero only yields the processor, and INFINITE never returns.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            pause();
        }
    }
    int64_t ns = MachineMsToWallNs(milliseconds);
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // When interrupted, nanosleep writes the remaining time back into ts, so the sleep resumes
    // with only what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The pthread mutex is built inside the CRITICAL_SECTION's own storage. The recursive type lets
// the owning thread enter again, with each enter needing a matching leave.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    auto* m = new (section) pthread_mutex_t;
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(section));
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(section));
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(section));
}

}  // extern "C"
