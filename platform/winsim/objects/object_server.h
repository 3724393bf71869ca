// The machine's named events and mutexes. "Global\" names are the machine's;
// "Local\" and plain names are the session's of the process that gives them
// (session 0's are the machine's, as the services' are on Windows). An object
// lives while any connection holds a handle to it, and a connection that
// closes (the process ended or was killed) drops its handles and abandons the
// mutexes it owns at once. Waits are answered when satisfied, so a waiter
// never polls.
//
// The server is single-threaded and independent of the transport: the host
// feeds it requests and connection events, and it answers through `Sender`.
#pragma once

#include <kv/winsim_protocol.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message_queues.h"
#include "object_security.h"

namespace kv::winsim {

using ClientId = uint64_t;

class ObjectServer {
public:
    using Sender = std::function<void(ClientId client, uint32_t kind, uint32_t request,
                                      uint32_t status, std::vector<uint8_t> payload)>;

    explicit ObjectServer(Sender send);

    // `session`: the session of the connecting process (0 for the services
    // and for a process in none).
    void Connect(ClientId client, uid_t uid, pid_t pid, uint32_t session = 0);
    void Disconnect(ClientId client);
    // Handles one request of the objects group.
    void Handle(ClientId client, const KvWsHeader& header, const std::vector<uint8_t>& payload);

    // For tests and status: live objects and pending waits.
    size_t ObjectCount() const { return names_.size(); }
    size_t PendingWaitCount() const { return waits_.size(); }
    size_t MessageQueueCount() const { return queues_.QueueCount(); }
    // The machine's thread message queues (the end-of-session query uses them).
    MessageQueues& Queues() { return queues_; }

private:
    struct Object {
        uint32_t type = 0;
        std::u16string name;
        ObjectSecurity security;
        bool manualReset = false;
        bool signaled = false;
        ClientId owner = 0;  // mutex: owning connection and thread
        uint32_t ownerThread = 0;
        uint32_t recursion = 0;
        bool abandoned = false;
        uint32_t handles = 0;
    };
    struct HandleEntry {
        std::shared_ptr<Object> object;
        uint32_t access = 0;
    };
    struct Client {
        uid_t uid = 0;
        pid_t pid = 0;
        uint32_t session = 0;
        uint32_t nextHandle = 4;
        std::map<uint32_t, HandleEntry> handles;
    };
    struct PendingWait {
        ClientId client = 0;
        uint32_t request = 0;
        uint32_t thread = 0;
        bool waitAll = false;
        std::vector<std::shared_ptr<Object>> objects;
    };

    void Answer(ClientId client, const KvWsHeader& h, uint32_t status,
                std::vector<uint8_t> payload = {});
    void Create(ClientId client, Client& c, const KvWsHeader& h, wire::WireReader& r);
    void Open(ClientId client, Client& c, const KvWsHeader& h, wire::WireReader& r);
    void Wait(ClientId client, Client& c, const KvWsHeader& h, wire::WireReader& r);
    void CancelWait(ClientId client, const KvWsHeader& h, wire::WireReader& r);
    uint32_t AddHandle(Client& c, const std::shared_ptr<Object>& object, uint32_t access);
    // Abandons the mutexes a connection owns (those of one thread when oneThread).
    void AbandonOwnedBy(ClientId client, uint32_t thread, bool oneThread = true);
    void CloseHandle(Client& c, uint32_t handle);
    HandleEntry* Lookup(Client& c, uint32_t handle);

    static bool CanTake(const Object& o, ClientId client, uint32_t thread);
    static bool Take(Object& o, ClientId client, uint32_t thread);  // true when abandoned
    // Answers every pending wait that can now be satisfied, oldest first.
    void ProcessWaits();
    bool TrySatisfy(PendingWait& wait);

    Sender send_;
    std::map<ClientId, Client> clients_;
    std::map<std::u16string, std::shared_ptr<Object>> names_;
    std::list<PendingWait> waits_;
    MessageQueues queues_;
};

// The object name without its "Global\" or "Local\" prefix.
std::u16string BareObjectName(const std::u16string& name);

// Where a name given by a process of `session` lives: "Global\" names and
// session 0's in the machine's namespace (the bare name), "Local\" and plain
// names of a session N >= 1 in that session's own ("\Sessions\N\" and the
// bare name, which no given name can be, since a bare name holds no
// backslash).
std::u16string ObjectNamespaceName(const std::u16string& name, uint32_t session);

}  // namespace kv::winsim
