// The host's answers to the service-control requests of its socket
// (kv/winsim_service_protocol.h), on top of the SCM. Independent of the
// transport: the host feeds it connections and requests (with the caller's
// uid and pid from the kernel) and it answers through the sender, at once or
// later (a start waits for the dispatcher, a control for the handler).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "service_manager.h"

namespace kv::machine {

class ServiceRequests {
public:
    using Sender = std::function<void(uint64_t client, uint32_t kind, uint32_t request,
                                      uint32_t status, std::vector<uint8_t> payload)>;

    ServiceRequests(ServiceManager* scm, Sender send);

    void Connect(uint64_t client, uid_t uid, pid_t pid);
    void Disconnect(uint64_t client);
    void Handle(uint64_t client, uint32_t kind, uint32_t request,
                const std::vector<uint8_t>& payload);

private:
    struct HandleEntry {
        bool manager = false;
        std::u16string service;
        uint32_t granted = 0;
    };
    struct Client {
        uid_t uid = 0;
        pid_t pid = 0;
        std::map<uint32_t, HandleEntry> handles;
        bool dispatcher = false;
        std::deque<ServiceCommand> commands;
        bool waiting = false;
        uint32_t waitRequest = 0;
    };
    uint32_t NewHandle(Client& client, HandleEntry entry);
    void DeliverCommands(uint64_t clientId);
    void AnswerStatus(uint64_t client, uint32_t kind, uint32_t request, uint32_t error,
                      const ServiceStatusInfo& status);

    ServiceManager* scm_;
    Sender send_;
    std::map<uint64_t, Client> clients_;
    // One count for all connections: a handle of another process is never valid in yours.
    uint32_t nextHandle_ = 0x1000;
};

}  // namespace kv::machine
