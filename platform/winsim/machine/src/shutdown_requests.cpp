/*
 * Answers shutdown requests from connected clients. Connect records each client's uid and pid, and
 * Handle decodes the flags, reason and message and asks the lifecycle log to decide. It then
 * replies, and only on success with an action does it report that action to the accepted callback.
 */
#include <winsim_machine/shutdown_requests.h>

#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>

namespace kv::machine {

ShutdownRequests::ShutdownRequests(LifecycleLog* lifecycle, Sender send, Accepted accepted)
    : lifecycle_(lifecycle), send_(std::move(send)), accepted_(std::move(accepted)) {}

void ShutdownRequests::Connect(uint64_t client, uid_t uid, pid_t pid) {
    clients_[client] = Caller{uid, pid};
}

void ShutdownRequests::Disconnect(uint64_t client) {
    clients_.erase(client);
}

void ShutdownRequests::Handle(uint64_t client, uint32_t kind, uint32_t request,
                              const std::vector<uint8_t>& payload) {
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        // Requests from clients that never connected get no reply.
        return;
    }
    if (kind != KV_WS_SYS_SHUTDOWN) {
        send_(client, kind, request, ERROR_INVALID_FUNCTION, {});
        return;
    }
    wire::WireReader r(payload);
    ShutdownRequest shutdown;
    shutdown.flags = r.U32();
    shutdown.reason = r.U32();
    shutdown.message = r.Str();
    shutdown.privilegeEnabled = true;  // the caller's side checked its token
    if (r.Failed()) {
        send_(client, kind, request, ERROR_INVALID_PARAMETER, {});
        return;
    }
    ShutdownAction action = ShutdownAction::None;
    uint32_t error = lifecycle_->Request(found->second.uid, shutdown, &action);
    // The reply goes out before the accepted callback runs.
    send_(client, kind, request, error, {});
    if (error == ERROR_SUCCESS && action != ShutdownAction::None && accepted_) {
        accepted_(action, found->second.pid, found->second.uid, shutdown.flags, shutdown.reason);
    }
}

}  // namespace kv::machine
