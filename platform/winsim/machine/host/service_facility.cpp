/*
 * Connects the machine services to the host's socket server: client events and requests go to the
 * machine's request handler, the host's wake-ups drive the machine's timed work, and a shut-down
 * posted from another thread is handed over under a mutex and begun on the host's thread.
 */
#include "service_facility.h"

namespace kv::machine {

namespace {
// While the machine runs, its timed work is looked at this often: the machine
// clock may run faster than real time, so a wake-up is never further away.
constexpr int64_t kPollNs = 100 * 1000 * 1000;
}  // namespace

ServiceFacility::ServiceFacility(kv::winsim::HostServer& host, MachineServices& machine)
    : host_(host), machine_(machine) {
    // The process host has the host server watch each service process it starts, so their ends are
    // reported through the server.
    machine_.ProcessHost().SetChildWatcher([this](pid_t pid, std::function<void(int)> ended) {
        return host_.WatchChild(pid, std::move(ended));
    });
}

void ServiceFacility::OnConnect(kv::winsim::ClientId client, uid_t uid, pid_t pid) {
    machine_.Requests().Connect(client, uid, pid);
}

void ServiceFacility::OnDisconnect(kv::winsim::ClientId client) {
    machine_.Requests().Disconnect(client);
}

void ServiceFacility::OnRequest(kv::winsim::ClientId client, const KvWsHeader& header,
                                const std::vector<uint8_t>& payload) {
    machine_.Requests().Handle(client, header.kind, header.request, payload);
}

int64_t ServiceFacility::NextWakeupNs() {
    // A negative value means none is pending; the next is set 100 ms ahead and kept until OnWakeup
    // clears it.
    if (nextWakeupNs_ < 0) {
        nextWakeupNs_ = kv::winsim::HostServer::MonotonicNowNs() + kPollNs;
    }
    return nextWakeupNs_;
}

void ServiceFacility::OnWakeup() {
    nextWakeupNs_ = -1;
    std::function<void()> stopped;
    uint64_t waitMs = 0;
    bool start = false;
    {
        // Only the posted flag, wait and callback are shared with PostShutdown; they are taken out
        // under the lock, and BeginShutdown runs after it is released.
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdownPosted_) {
            shutdownPosted_ = false;
            start = true;
            waitMs = shutdownWaitMs_;
            stopped = std::move(servicesStopped_);
        }
    }
    if (start) {
        machine_.BeginShutdown(waitMs, std::move(stopped));
    }
    // Tick runs on every wake-up, whether or not a shut-down began.
    machine_.Tick();
}

void ServiceFacility::PostShutdown(uint64_t waitMs, std::function<void()> servicesStopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdownPosted_ = true;
    shutdownWaitMs_ = waitMs;
    // A second post before the next wake-up replaces the first one's wait and callback.
    servicesStopped_ = std::move(servicesStopped);
}

}  // namespace kv::machine
