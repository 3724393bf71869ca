// The named-object server as a facility of the host.
#pragma once

#include <object_server.h>
#include "host_server.h"

namespace kv::winsim {

class ObjectFacility : public Facility {
public:
    explicit ObjectFacility(HostServer& host)
        : server_([&host](ClientId client, uint32_t kind, uint32_t request, uint32_t status,
                          std::vector<uint8_t> payload) {
              host.Send(client, kind, request, status, std::move(payload));
          }) {}
    void OnConnect(ClientId client, uid_t uid, pid_t pid) override {
        server_.Connect(client, uid, pid);
    }
    void OnDisconnect(ClientId client) override { server_.Disconnect(client); }
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override {
        server_.Handle(client, header, payload);
    }

    ObjectServer& Server() { return server_; }

private:
    ObjectServer server_;
};

}  // namespace kv::winsim
