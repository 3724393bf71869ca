// Logons of the machine's accounts (KV_WS_GROUP_ACCOUNTS), checked against the
// password store; the answer names the Linux user, group and groups that play
// the account, for the token the caller gets.
#pragma once

#include <string>

#include "host_server.h"
#include "password_store.h"

namespace kv::winsim {

class AccountFacility : public Facility {
public:
    AccountFacility(HostServer& host, const std::string& root);

    void OnConnect(ClientId, uid_t, pid_t) override {}
    void OnDisconnect(ClientId) override {}
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override;

private:
    void Logon(ClientId client, const KvWsHeader& header, const std::vector<uint8_t>& payload);

    HostServer& host_;
    PasswordStore store_;
};

}  // namespace kv::winsim
