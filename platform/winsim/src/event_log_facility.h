// The event-log requests (KV_WS_LOG_*) answered from the machine's event log:
// a registered source gets a handle on the connection; reports are stamped
// with the caller's account.
#pragma once

#include <winsim_machine/event_log.h>

#include <map>
#include <string>

#include "host_server.h"

namespace kv::winsim {

class EventLogFacility : public Facility {
public:
    EventLogFacility(HostServer& host, kv::machine::EventLog& log) : host_(host), log_(log) {}
    void OnConnect(ClientId client, uid_t uid, pid_t pid) override;
    void OnDisconnect(ClientId client) override;
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override;

private:
    struct Client {
        uid_t uid = 0;
        uint32_t next = 4;
        std::map<uint32_t, std::u16string> sources;
    };
    HostServer& host_;
    kv::machine::EventLog& log_;
    std::map<ClientId, Client> clients_;
};

}  // namespace kv::winsim
