// The host's answer to the shut-down request of its socket
// (KV_WS_SYS_SHUTDOWN: u32 ewx_flags, u32 reason, str message), sent by
// ExitWindowsEx and InitiateSystemShutdownExW once the caller has enabled its
// shut-down privilege: the account is checked again here and the request
// recorded; an accepted shut-down or reboot is handed to the host after the
// answer has been sent.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <vector>

#include "lifecycle_log.h"

namespace kv::machine {

class ShutdownRequests {
public:
    using Sender = std::function<void(uint64_t client, uint32_t kind, uint32_t request,
                                      uint32_t status, std::vector<uint8_t> payload)>;
    // `caller`: the process that asked (a log-off ends its session), its
    // account, and the request as recorded (EWX_ flags, reason).
    using Accepted = std::function<void(ShutdownAction action, pid_t caller, uid_t account,
                                        uint32_t flags, uint32_t reason)>;

    ShutdownRequests(LifecycleLog* lifecycle, Sender send, Accepted accepted);

    void Connect(uint64_t client, uid_t uid, pid_t pid);
    void Disconnect(uint64_t client);
    void Handle(uint64_t client, uint32_t kind, uint32_t request,
                const std::vector<uint8_t>& payload);

private:
    LifecycleLog* lifecycle_;
    Sender send_;
    Accepted accepted_;
    struct Caller {
        uid_t uid = 0;
        pid_t pid = 0;
    };
    std::map<uint64_t, Caller> clients_;
};

}  // namespace kv::machine
