// The named-object server as a facility of the host.
#pragma once

#include <object_server.h>

#include <functional>

#include "host_server.h"

namespace kv::winsim {

class ObjectFacility : public Facility {
public:
    // The session of a connecting process (0 for the services and for a
    // process in none).
    using SessionOf = std::function<uint32_t(pid_t)>;

    explicit ObjectFacility(HostServer& host, SessionOf sessionOf = {})
        : server_([&host](ClientId client, uint32_t kind, uint32_t request, uint32_t status,
                          std::vector<uint8_t> payload) {
              host.Send(client, kind, request, status, std::move(payload));
          }),
          sessionOf_(std::move(sessionOf)) {}
    void OnConnect(ClientId client, uid_t uid, pid_t pid) override {
        server_.Connect(client, uid, pid, sessionOf_ ? sessionOf_(pid) : 0);
    }
    void OnDisconnect(ClientId client) override { server_.Disconnect(client); }
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override {
        server_.Handle(client, header, payload);
    }

    ObjectServer& Server() { return server_; }

private:
    ObjectServer server_;
    SessionOf sessionOf_;
};

}  // namespace kv::winsim
