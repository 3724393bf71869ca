// The registry requests (KV_WS_REG_*) answered from the machine's registry
// store: each connection's open keys are (hive, path) pairs with the write
// right they were opened with; the store checks the caller's account.
#pragma once

#include <winsim_machine/registry_store.h>

#include <map>
#include <string>

#include "host_server.h"

namespace kv::winsim {

class RegistryFacility : public Facility {
public:
    RegistryFacility(HostServer& host, kv::machine::RegistryStore& store)
        : host_(host), store_(store) {}
    void OnConnect(ClientId client, uid_t uid, pid_t pid) override;
    void OnDisconnect(ClientId client) override;
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override;

private:
    struct OpenKey {
        kv::machine::RegHive hive;
        std::u16string path;
        bool write = false;
    };
    struct Client {
        uid_t uid = 0;
        uint32_t next = 4;
        std::map<uint32_t, OpenKey> keys;
    };
    // The key a request names: a predefined root or an open key.
    bool Resolve(Client& c, uint32_t key, OpenKey& out);

    HostServer& host_;
    kv::machine::RegistryStore& store_;
    std::map<ClientId, Client> clients_;
};

}  // namespace kv::winsim
