// The machine services as a facility of the host's socket server: the
// service-control requests (group 0x0400) go to the SCM, the SCM's timed work
// runs on the host's wake-ups, and the service processes are watched by the
// host. A shut-down may be asked for from any thread; it starts on the host's
// thread at the next wake-up. Make the facility before MachineServices::Boot,
// so that the services started at boot are watched by the host.
#pragma once

#include <host_server.h>
#include <winsim_machine/machine_services.h>

#include <functional>
#include <mutex>

namespace kv::machine {

class ServiceFacility : public kv::winsim::Facility {
public:
    ServiceFacility(kv::winsim::HostServer& host, MachineServices& machine);

    void OnConnect(kv::winsim::ClientId client, uid_t uid, pid_t pid) override;
    void OnDisconnect(kv::winsim::ClientId client) override;
    void OnRequest(kv::winsim::ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override;
    int64_t NextWakeupNs() override;
    void OnWakeup() override;

    // Starts the services' shut-down (see MachineServices::BeginShutdown);
    // `servicesStopped` runs on the host's thread.
    void PostShutdown(uint64_t waitMs, std::function<void()> servicesStopped);

private:
    kv::winsim::HostServer& host_;
    MachineServices& machine_;
    int64_t nextWakeupNs_ = -1;
    std::mutex mutex_;
    bool shutdownPosted_ = false;
    uint64_t shutdownWaitMs_ = 0;
    std::function<void()> servicesStopped_;
};

}  // namespace kv::machine
