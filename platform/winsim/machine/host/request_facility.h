// Any of the machine services' request handlers (DeviceRequests,
// VolumeNameRequests, ...) as a facility of the host's socket server.
#pragma once

#include <host_server.h>

namespace kv::machine {

template <typename Handler>
class RequestFacility : public kv::winsim::Facility {
public:
    explicit RequestFacility(Handler& handler) : handler_(handler) {}
    void OnConnect(kv::winsim::ClientId client, uid_t uid, pid_t pid) override {
        handler_.Connect(client, uid, pid);
    }
    void OnDisconnect(kv::winsim::ClientId client) override { handler_.Disconnect(client); }
    void OnRequest(kv::winsim::ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override {
        handler_.Handle(client, header.kind, header.request, payload);
    }

private:
    Handler& handler_;
};

}  // namespace kv::machine
