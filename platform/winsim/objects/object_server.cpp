/*
 * Serves the machine's named events and mutexes and the handles connections hold to them. Handle
 * dispatches each request. Create and Open place names through ObjectNamespaceName into names_,
 * check rights with CheckAccess and add per-connection handles that count references on a shared
 * Object. A wait is tried at once and otherwise kept in waits_. Setting, releasing, abandoning or
 * disconnecting calls ProcessWaits so that waiters are answered as soon as they can be. Thread
 * ends and message-queue requests go to MessageQueues. A connection must be announced with Connect
 * first, because Handle ignores requests from unknown clients.
 */
#include "object_server.h"

#include <kv/win_errors.h>

namespace kv::winsim {

namespace {

// A wait's answer is the index of the object added to one of these bases. Up to 64 handles may be
// waited on at once.
constexpr uint32_t kWaitObject0 = 0x00000000u;
constexpr uint32_t kWaitAbandoned0 = 0x00000080u;
constexpr uint32_t kMaxWaitObjects = 64;

// Only ASCII letters are folded. An empty prefix always matches, and a text shorter than the
// prefix never does.
bool StartsWithIgnoringCase(const std::u16string& text, const char16_t* prefix) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= text.size()) {
            return false;
        }
        char16_t a = text[i];
        char16_t b = prefix[i];
        if (a >= u'a' && a <= u'z') {
            a = static_cast<char16_t>(a - 32);
        }
        if (b >= u'a' && b <= u'z') {
            b = static_cast<char16_t>(b - 32);
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

const GenericMapping& MappingOf(uint32_t type) {
    return type == KV_WS_OBJECT_MUTEX ? kMutexMapping : kEventMapping;
}

}  // namespace

std::u16string BareObjectName(const std::u16string& name) {
    if (StartsWithIgnoringCase(name, u"Global\\")) {
        // Only one prefix is cut: "Global\Local\x" gives "Local\x", whose backslash makes Create
        // and Open refuse it.
        return name.substr(7);
    }
    if (StartsWithIgnoringCase(name, u"Local\\")) {
        return name.substr(6);
    }
    return name;
}

std::u16string ObjectNamespaceName(const std::u16string& name, uint32_t session) {
    const std::u16string bare = BareObjectName(name);
    // Example: for session 2, "Local\Foo" and "Foo" both give "\Sessions\2\Foo". "Global\Foo"
    // gives "Foo" in any session, and session 0 gives "Foo" for all three.
    if (session == 0 || StartsWithIgnoringCase(name, u"Global\\")) {
        return bare;
    }
    std::u16string scoped = u"\\Sessions\\";
    for (char c : std::to_string(session)) {
        scoped += static_cast<char16_t>(c);
    }
    return scoped + u"\\" + bare;
}

// send_ is declared before queues_ in the class, so it is already built when copied here.
ObjectServer::ObjectServer(Sender send)
    : send_(std::move(send)), queues_(send_, IsThreadOfProcess) {}

void ObjectServer::Connect(ClientId client, uid_t uid, pid_t pid, uint32_t session) {
    // operator[] creates the client. Connecting again with the same id replaces uid, pid and
    // session but keeps its handles.
    Client& c = clients_[client];
    c.uid = uid;
    c.pid = pid;
    c.session = session;
}

void ObjectServer::Disconnect(ClientId client) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        return;
    }
    // The client's waits go first, so that freeing its mutexes and handles below answers none of
    // them.
    for (auto w = waits_.begin(); w != waits_.end();) {
        w = (w->client == client) ? waits_.erase(w) : std::next(w);
    }
    queues_.Disconnect(client);
    // Mutexes the process still owns are abandoned: the next waiter gets them
    // with WAIT_ABANDONED.
    AbandonOwnedBy(client, 0, false);
    Client& c = it->second;
    while (!c.handles.empty()) {
        // CloseHandle erases the first entry each time, so the loop ends. Last handles remove
        // names from names_.
        CloseHandle(c, c.handles.begin()->first);
    }
    clients_.erase(it);
    ProcessWaits();
}

void ObjectServer::Answer(ClientId client, const KvWsHeader& h, uint32_t status,
                          std::vector<uint8_t> payload) {
    send_(client, h.kind, h.request, status, std::move(payload));
}

void ObjectServer::Handle(ClientId client, const KvWsHeader& h,
                          const std::vector<uint8_t>& payload) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        // A client that never connected gets no answer at all.
        return;
    }
    Client& c = it->second;
    wire::WireReader r(payload);
    switch (h.kind) {
        case KV_WS_OBJ_CREATE_EVENT:
        case KV_WS_OBJ_CREATE_MUTEX:
            Create(client, c, h, r);
            return;
        case KV_WS_OBJ_OPEN:
            Open(client, c, h, r);
            return;
        case KV_WS_OBJ_WAIT:
            Wait(client, c, h, r);
            return;
        case KV_WS_OBJ_CANCEL_WAIT:
            CancelWait(client, h, r);
            return;
        case KV_WS_OBJ_THREAD_ENDED: {
            uint32_t thread = r.U32();
            // Only that thread's mutexes are abandoned, and waiters are processed before its
            // message queue is dropped.
            AbandonOwnedBy(client, thread);
            queues_.ThreadEnded(client, thread);
            Answer(client, h, 0);
            return;
        }
        case KV_WS_OBJ_QUEUE_POST:
            queues_.Post(client, c.uid, h, r);
            return;
        case KV_WS_OBJ_QUEUE_GET:
            queues_.Get(client, c.uid, c.pid, h, r);
            return;
        default:
            break;
    }
    // Every remaining kind starts with a handle, so it is read once here for all of them.
    uint32_t handle = r.U32();
    if (r.Failed()) {
        Answer(client, h, ERROR_INVALID_PARAMETER);
        return;
    }
    HandleEntry* entry = Lookup(c, handle);
    if (entry == nullptr) {
        Answer(client, h, ERROR_INVALID_HANDLE);
        return;
    }
    Object& o = *entry->object;
    switch (h.kind) {
        case KV_WS_OBJ_SET_EVENT:
        case KV_WS_OBJ_RESET_EVENT:
        case KV_WS_OBJ_PULSE_EVENT:
            if (o.type != KV_WS_OBJECT_EVENT) {
                Answer(client, h, ERROR_INVALID_HANDLE);
                return;
            }
            if ((entry->access & kEventModifyState) == 0) {
                Answer(client, h, ERROR_ACCESS_DENIED);
                return;
            }
            if (h.kind == KV_WS_OBJ_RESET_EVENT) {
                o.signaled = false;
            } else {
                // Waiters that can take the signal are answered first: an auto-reset event is
                // consumed by the first of them. A pulse then clears the signal, so only waits
                // already pending see it.
                std::shared_ptr<Object> keep = entry->object;
                o.signaled = true;
                ProcessWaits();
                if (h.kind == KV_WS_OBJ_PULSE_EVENT) {
                    keep->signaled = false;
                }
            }
            Answer(client, h, 0);
            return;
        case KV_WS_OBJ_RELEASE_MUTEX: {
            uint32_t thread = r.U32();
            if (o.type != KV_WS_OBJECT_MUTEX) {
                Answer(client, h, ERROR_INVALID_HANDLE);
                return;
            }
            // Only the owning connection and thread may release, and only while it holds the
            // mutex. recursion counts its nested takes.
            if (o.owner != client || o.ownerThread != thread || o.recursion == 0) {
                Answer(client, h, ERROR_NOT_OWNER);
                return;
            }
            // The last of the nested releases frees the mutex and hands it to the oldest waiter
            // that can take it.
            if (--o.recursion == 0) {
                o.owner = 0;
                o.ownerThread = 0;
                ProcessWaits();
            }
            Answer(client, h, 0);
            return;
        }
        case KV_WS_OBJ_CLOSE:
            CloseHandle(c, handle);
            Answer(client, h, 0);
            return;
        case KV_WS_OBJ_DUPLICATE: {
            uint32_t desired = r.U32();
            uint32_t sameAccess = r.U32();
            uint32_t access = entry->access;
            // A nonzero sameAccess copies the handle's rights. Otherwise the asked rights must be
            // a subset of them: a SYNCHRONIZE-only event handle asking GENERIC_READ (0x00020001)
            // is refused.
            if (!sameAccess) {
                access = MapGenericRights(desired, MappingOf(o.type));
                if ((access & entry->access) != access) {
                    Answer(client, h, ERROR_ACCESS_DENIED);
                    return;
                }
            }
            wire::WireWriter w;
            // The duplicate is a new handle of the same connection that points to the same object.
            w.U32(AddHandle(c, entry->object, access));
            Answer(client, h, 0, std::move(w.Bytes()));
            return;
        }
        default:
            Answer(client, h, ERROR_INVALID_FUNCTION);
            return;
    }
}

void ObjectServer::Create(ClientId client, Client& c, const KvWsHeader& h, wire::WireReader& r) {
    bool isMutex = h.kind == KV_WS_OBJ_CREATE_MUTEX;
    uint32_t first = r.U32();   // manual reset / initial owner
    uint32_t second = r.U32();  // initial state / thread
    uint32_t desired = r.U32();
    const std::u16string given = r.Str();
    std::vector<uint8_t> blob = r.Blob();
    const std::u16string bare = BareObjectName(given);
    // A name that is empty after its prefix, or that holds a backslash, is refused. A read failure
    // is reported as a bad parameter, everything else as a bad name.
    if (r.Failed() || bare.empty() || bare.find(u'\\') != std::u16string::npos) {
        Answer(client, h, r.Failed() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return;
    }
    const std::u16string name = ObjectNamespaceName(given, c.session);
    uint32_t type = isMutex ? KV_WS_OBJECT_MUTEX : KV_WS_OBJECT_EVENT;
    wire::WireWriter w;
    auto found = names_.find(name);
    if (found != names_.end()) {
        // Creating an existing object opens it with the creation's rights.
        Object& o = *found->second;
        // A same-named object of the other type is not opened.
        if (o.type != type) {
            Answer(client, h, ERROR_INVALID_HANDLE);
            return;
        }
        uint32_t granted = CheckAccess(o.security, c.uid, desired, MappingOf(type));
        if (granted == 0) {
            Answer(client, h, ERROR_ACCESS_DENIED);
            return;
        }
        w.U32(AddHandle(c, found->second, granted));
        // The second answer word is 1 when the object already existed and 0 when it was made new.
        w.U32(1);
        Answer(client, h, 0, std::move(w.Bytes()));
        return;
    }
    auto o = std::make_shared<Object>();
    o->type = type;
    o->name = name;
    // A malformed descriptor ends the request before the object is named, so nothing is left
    // behind.
    if (!ParseObjectSecurity(blob, c.uid, o->security)) {
        Answer(client, h, ERROR_INVALID_SECURITY_DESCR);
        return;
    }
    if (isMutex) {
        // An initial owner holds the mutex once, for the thread given in the second word.
        if (first) {
            o->owner = client;
            o->ownerThread = second;
            o->recursion = 1;
        }
    } else {
        o->manualReset = first != 0;
        o->signaled = second != 0;
    }
    // The object is named before its first handle; AddHandle then brings its count to 1.
    names_[name] = o;
    // The creator gets the rights it asked for, whatever the descriptor says.
    w.U32(AddHandle(c, o, MapGenericRights(desired, MappingOf(type))));
    w.U32(0);
    Answer(client, h, 0, std::move(w.Bytes()));
}

void ObjectServer::Open(ClientId client, Client& c, const KvWsHeader& h, wire::WireReader& r) {
    uint32_t type = r.U32();
    uint32_t desired = r.U32();
    const std::u16string given = r.Str();
    if (r.Failed()) {
        Answer(client, h, ERROR_INVALID_PARAMETER);
        return;
    }
    // A name with a backslash after its prefix names no object (nor another
    // session's).
    auto found = BareObjectName(given).find(u'\\') == std::u16string::npos
                     ? names_.find(ObjectNamespaceName(given, c.session))
                     : names_.end();
    if (found == names_.end()) {
        Answer(client, h, ERROR_FILE_NOT_FOUND);
        return;
    }
    // A name of the other object type gives ERROR_INVALID_HANDLE, not not-found.
    if (found->second->type != type) {
        Answer(client, h, ERROR_INVALID_HANDLE);
        return;
    }
    uint32_t granted = CheckAccess(found->second->security, c.uid, desired, MappingOf(type));
    if (granted == 0) {
        Answer(client, h, ERROR_ACCESS_DENIED);
        return;
    }
    wire::WireWriter w;
    w.U32(AddHandle(c, found->second, granted));
    Answer(client, h, 0, std::move(w.Bytes()));
}

void ObjectServer::Wait(ClientId client, Client& c, const KvWsHeader& h, wire::WireReader& r) {
    PendingWait wait;
    wait.client = client;
    wait.request = h.request;
    wait.waitAll = r.U32() != 0;
    // The thread decides mutex ownership and recursion for this wait.
    wait.thread = r.U32();
    uint32_t count = r.U32();
    if (r.Failed() || count == 0 || count > kMaxWaitObjects) {
        Answer(client, h, ERROR_INVALID_PARAMETER);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        HandleEntry* entry = Lookup(c, r.U32());
        if (r.Failed() || entry == nullptr) {
            Answer(client, h, ERROR_INVALID_HANDLE);
            return;
        }
        // Each handle needs SYNCHRONIZE. The wait holds the objects themselves, so closing the
        // handles keeps them alive until it is answered.
        if ((entry->access & kSynchronize) == 0) {
            Answer(client, h, ERROR_ACCESS_DENIED);
            return;
        }
        wait.objects.push_back(entry->object);
    }
    // A wait satisfied now is answered inside TrySatisfy. Otherwise no answer goes out until
    // ProcessWaits or CancelWait.
    if (!TrySatisfy(wait)) {
        waits_.push_back(std::move(wait));
    }
}

void ObjectServer::CancelWait(ClientId client, const KvWsHeader& h, wire::WireReader& r) {
    uint32_t request = r.U32();
    for (auto w = waits_.begin(); w != waits_.end(); ++w) {
        if (w->client == client && w->request == request) {
            waits_.erase(w);
            // The cancelled wait gets its own answer under its request id and WAIT kind, before
            // the cancel request itself is answered.
            send_(client, KV_WS_OBJ_WAIT, request, ERROR_OPERATION_ABORTED, {});
            Answer(client, h, 0);
            return;
        }
    }
    Answer(client, h, ERROR_NOT_FOUND);
}

void ObjectServer::AbandonOwnedBy(ClientId client, uint32_t thread, bool oneThread) {
    bool any = false;
    for (auto& [name, object] : names_) {
        if (object->type == KV_WS_OBJECT_MUTEX && object->owner == client &&
            (!oneThread || object->ownerThread == thread)) {
            object->owner = 0;
            object->ownerThread = 0;
            object->recursion = 0;
            // The abandoned flag makes the next Take return true, so its waiter sees
            // WAIT_ABANDONED.
            object->abandoned = true;
            any = true;
        }
    }
    if (any && oneThread) {
        ProcessWaits();
    }
}

uint32_t ObjectServer::AddHandle(Client& c, const std::shared_ptr<Object>& object,
                                 uint32_t access) {
    // Handles run 4, 8, 12 and so on per connection and are never reused.
    uint32_t handle = c.nextHandle;
    c.nextHandle += 4;
    c.handles[handle] = HandleEntry{object, access};
    ++object->handles;
    return handle;
}

void ObjectServer::CloseHandle(Client& c, uint32_t handle) {
    auto it = c.handles.find(handle);
    if (it == c.handles.end()) {
        return;
    }
    std::shared_ptr<Object> object = it->second.object;
    c.handles.erase(it);
    // The last handle frees the name, so a later Create makes a new object even while a pending
    // wait still holds the old one.
    if (--object->handles == 0) {
        names_.erase(object->name);
    }
}

ObjectServer::HandleEntry* ObjectServer::Lookup(Client& c, uint32_t handle) {
    auto it = c.handles.find(handle);
    return it == c.handles.end() ? nullptr : &it->second;
}

bool ObjectServer::CanTake(const Object& o, ClientId client, uint32_t thread) {
    if (o.type == KV_WS_OBJECT_EVENT) {
        return o.signaled;
    }
    // A mutex can be taken when it is free, or again by its owning connection and thread.
    return o.owner == 0 || (o.owner == client && o.ownerThread == thread);
}

bool ObjectServer::Take(Object& o, ClientId client, uint32_t thread) {
    if (o.type == KV_WS_OBJECT_EVENT) {
        // An auto-reset event is consumed by the taker; a manual-reset event stays signaled.
        if (!o.manualReset) {
            o.signaled = false;
        }
        return false;
    }
    if (o.owner == client && o.ownerThread == thread) {
        ++o.recursion;
        return false;
    }
    o.owner = client;
    o.ownerThread = thread;
    o.recursion = 1;
    // Only a fresh acquisition reports abandonment; a recursive take returns false before reaching
    // here.
    bool abandoned = o.abandoned;
    o.abandoned = false;
    return abandoned;
}

bool ObjectServer::TrySatisfy(PendingWait& wait) {
    uint32_t result = 0;
    if (wait.waitAll) {
        // Wait-all checks every object before taking any, so a failed wait leaves all of them
        // untouched.
        for (const auto& o : wait.objects) {
            if (!CanTake(*o, wait.client, wait.thread)) {
                return false;
            }
        }
        bool abandoned = false;
        for (const auto& o : wait.objects) {
            abandoned = Take(*o, wait.client, wait.thread) || abandoned;
        }
        // Wait-all reports a flat result with no index: 0x80 if any mutex was abandoned, else 0.
        result = abandoned ? kWaitAbandoned0 : kWaitObject0;
    } else {
        size_t i = 0;
        while (i < wait.objects.size() && !CanTake(*wait.objects[i], wait.client, wait.thread)) {
            ++i;
        }
        if (i == wait.objects.size()) {
            return false;
        }
        bool abandoned = Take(*wait.objects[i], wait.client, wait.thread);
        // Wait-any takes the lowest index that can be taken. An abandoned mutex at index 2 gives
        // 0x82.
        result = static_cast<uint32_t>(i) + (abandoned ? kWaitAbandoned0 : kWaitObject0);
    }
    wire::WireWriter w;
    w.U32(result);
    send_(wait.client, KV_WS_OBJ_WAIT, wait.request, 0, std::move(w.Bytes()));
    return true;
}

void ObjectServer::ProcessWaits() {
    bool progress = true;
    while (progress) {
        progress = false;
        // After each answer the scan restarts from the oldest wait, since taking changed object
        // state and the erase ended the loop's iterator. It stops after a full pass answers none.
        for (auto w = waits_.begin(); w != waits_.end(); ++w) {
            if (TrySatisfy(*w)) {
                waits_.erase(w);
                progress = true;
                break;
            }
        }
    }
}

}  // namespace kv::winsim
