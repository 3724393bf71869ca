// The host's storage facilities: files and devices on the machine's volumes
// (KV_WS_GROUP_FILES), the minifilters' communication ports
// (KV_WS_GROUP_FILTER_PORTS) and the snapshot service (KV_WS_GROUP_SNAPSHOTS).
// Every request is served on the host's thread at PASSIVE_LEVEL for the
// caller's account (its uid from SO_PEERCRED): reads and writes of devices and
// control codes are IRPs sent to the top of the volume's stack.
#pragma once

#include <host_server.h>
#include <winsim_machine/accounts.h>

#include <memory>
#include <string>
#include <vector>

#include "machine_storage.h"

namespace kv::storage {

class StorageFacility : public kv::winsim::Facility {
public:
    StorageFacility(kv::winsim::HostServer& host, kv::machine::AccountPolicy policy = {});
    ~StorageFacility() override;  // closes every handle, then shuts the storage down

    // Boots the machine's storage (see MachineStorage::Boot).
    uint32_t Boot(const std::string& machineFolder, const kv::machine::IniFile& ini,
                  std::vector<std::string>* problems, kv::machine::DiskSet* disks = nullptr);
    // Closes every handle, then an orderly shutdown of the storage.
    void Shutdown();
    MachineStorage& Storage() { return storage_; }
    // Registers this facility for its three groups.
    void Register();

    void OnConnect(kv::winsim::ClientId client, uid_t uid, pid_t pid) override;
    void OnDisconnect(kv::winsim::ClientId client) override;
    void OnRequest(kv::winsim::ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override;

    // Per connection: defined in the facility's sources.
    struct Client;
    struct Handle;

private:
    void Answer(kv::winsim::ClientId client, const KvWsHeader& header, uint32_t status,
                std::vector<uint8_t> payload = {});
    void CloseClient(Client& client);
    void ServeFile(Client& client, kv::winsim::ClientId id, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload);
    void ServePort(Client& client, kv::winsim::ClientId id, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload);
    void ServeSnapshot(Client& client, kv::winsim::ClientId id, const KvWsHeader& header,
                       const std::vector<uint8_t>& payload);
    void ForgetSnapshot(Snapshot* snapshot);

    kv::winsim::HostServer& host_;
    kv::machine::AccountPolicy policy_;
    MachineStorage storage_;
    std::map<kv::winsim::ClientId, std::unique_ptr<Client>> clients_;
};

}  // namespace kv::storage
