// The machine services of one machine host, together: registry, event log,
// SCM with its process host, disks and volumes, lifecycle records. The host
// daemon makes one, calls Boot(), feeds the SCM's socket requests to
// Requests(), calls Tick() when NextDueMs() has come and ChildEnded() on
// SIGCHLD, and ends with BeginShutdown() / FinishShutdown() (orderly) or by
// simply being killed (a power cut: nothing is written).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts.h"
#include "device_requests.h"
#include "disk_set.h"
#include "event_log.h"
#include "lifecycle_log.h"
#include "process_service_host.h"
#include "registry_store.h"
#include "service_manager.h"
#include "service_requests.h"
#include "shutdown_requests.h"
#include "volume_name_requests.h"

namespace kv::machine {

struct MachineServicesOptions {
    std::string folder;  // the machine folder
    AccountPolicy policy;
    // The machine clock in milliseconds since 1970.
    std::function<uint64_t()> clockMs;
    // Program of a command line -> Linux path (the machine's program folders).
    ProcessServiceHost::ProgramResolver programResolver;
    // The environment of service processes and recovery commands.
    std::vector<std::string> serviceEnvironment;
    // Message-file value -> host path (default: the value as it stands).
    EventLog::PathResolver messageFileResolver;
    // Answers to the socket requests (SCM, devices, volume names).
    ServiceRequests::Sender send;
    // An accepted shut-down, reboot or log-off request from a program; the host
    // then shuts the machine down (BeginShutdown ...).
    ShutdownRequests::Accepted shutdownAccepted;
    // How user requests reach a volume's device stack (default: the volume
    // device itself).
    VolumeRoute volumeRoute;
    // Lines about services (unexpected ends, failed starts); default: appended
    // with their time to services.log in the machine folder.
    std::function<void(const std::u16string&)> notes;
};

class MachineServices {
public:
    explicit MachineServices(MachineServicesOptions options);
    ~MachineServices();
    MachineServices(const MachineServices&) = delete;
    MachineServices& operator=(const MachineServices&) = delete;

    // Opens the stores, finds the disks and volumes, records the boot (and a
    // previous run that ended without an orderly shut-down), and starts the
    // automatic-start services. Missing disk images are named in `problems`.
    uint32_t Boot(std::vector<std::string>* problems);

    // An ExitWindowsEx / InitiateSystemShutdownExW request, checked and
    // recorded; the host acts on `action`.
    uint32_t RequestShutdown(uid_t caller, const ShutdownRequest& request, ShutdownAction* action);
    // Services get SERVICE_CONTROL_SHUTDOWN and at least 20 s (machine clock);
    // then `servicesStopped` runs (the host flushes and dismounts the file
    // systems and sends IRP_MJ_SHUTDOWN down every volume stack) and the host
    // calls FinishShutdown().
    void BeginShutdown(uint64_t waitMs, std::function<void()> servicesStopped);
    uint32_t FinishShutdown();

    void Tick();
    uint64_t NextDueMs() const;
    void ChildEnded();

    RegistryStore& Registry() { return *registry_; }
    EventLog& Events() { return *events_; }
    ServiceManager& Services() { return *scm_; }
    ServiceRequests& Requests() { return *requests_; }
    DeviceRequests& DeviceRequestHandler() { return *devices_; }
    VolumeNameRequests& VolumeNameRequestHandler() { return *volumeNames_; }
    ShutdownRequests& ShutdownRequestHandler() { return *shutdowns_; }
    DiskSet& Disks() { return *disks_; }
    LifecycleLog& Lifecycle() { return *lifecycle_; }
    ProcessServiceHost& ProcessHost() { return *processes_; }

private:
    MachineServicesOptions options_;
    std::unique_ptr<RegistryStore> registry_;
    std::unique_ptr<EventLog> events_;
    std::unique_ptr<ProcessServiceHost> processes_;
    std::unique_ptr<ServiceManager> scm_;
    std::unique_ptr<ServiceRequests> requests_;
    std::unique_ptr<DiskSet> disks_;
    std::unique_ptr<DeviceRequests> devices_;
    std::unique_ptr<VolumeNameRequests> volumeNames_;
    std::unique_ptr<LifecycleLog> lifecycle_;
    std::unique_ptr<ShutdownRequests> shutdowns_;
};

}  // namespace kv::machine
