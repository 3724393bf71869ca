// The host's answers to the volume-name requests of its socket
// (kv/winsim_volume_protocol.h), from the machine's disk set. Independent of
// the transport, like the other request handlers of the machine services.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <vector>

#include "disk_set.h"

namespace kv::machine {

class VolumeNameRequests {
public:
    using Sender = std::function<void(uint64_t client, uint32_t kind, uint32_t request,
                                      uint32_t status, std::vector<uint8_t> payload)>;

    VolumeNameRequests(DiskSet* disks, Sender send);

    void Connect(uint64_t client, uid_t uid, pid_t pid);
    void Disconnect(uint64_t client);
    void Handle(uint64_t client, uint32_t kind, uint32_t request,
                const std::vector<uint8_t>& payload);

private:
    DiskSet* disks_;
    Sender send_;
    std::map<uint64_t, uid_t> clients_;
};

}  // namespace kv::machine
