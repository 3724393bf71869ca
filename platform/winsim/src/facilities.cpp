#include "facilities.h"

#include <stdio.h>

#include "account_facility.h"
#include "object_facility.h"
#include "session_processes.h"

#ifdef KV_WINSIM_HAS_MACHINE
#include <request_facility.h>
#include <winsim_machine/event_log.h>
#include <winsim_machine/machine_services.h>
#include <winsim_machine/registry_store.h>

#include "end_session_queries.h"
#include "event_log_facility.h"
#include "machine_power.h"
#include "machine_setup.h"
#include "registry_facility.h"
#endif

#ifdef KV_WINSIM_HAS_STORAGE
#include <kv/winsim_volume_protocol.h>
#include <winsim_machine/ini_file.h>
#include <winsim_machine/volume_name_requests.h>
#include <winsim_storage/storage_facility.h>
#endif

namespace kv::winsim {

struct Facilities::Stores {
#ifdef KV_WINSIM_HAS_MACHINE
    // One copy of every store of the machine folder: the registry and event-log
    // facilities serve the machine services' own.
    std::unique_ptr<kv::machine::MachineServices> machine;
    MachinePowerFacility* power = nullptr;
    kv::machine::RegistryStore* registry = nullptr;
    kv::machine::EventLog* eventLog = nullptr;
    EndSessionQueries* endSession = nullptr;
#endif
};

#ifdef KV_WINSIM_HAS_STORAGE
namespace {

// Drive letters, drive types, volume names and volume roots of the storage's
// disks (KV_WS_GROUP_VOLUMES).
class VolumeNameFacility : public Facility {
public:
    VolumeNameFacility(HostServer& host, kv::machine::DiskSet* disks)
        : requests_(disks, [&host](uint64_t client, uint32_t kind, uint32_t request,
                                   uint32_t status, std::vector<uint8_t> payload) {
              host.Send(client, kind, request, status, std::move(payload));
          }) {}
    void OnConnect(ClientId client, uid_t uid, pid_t pid) override {
        requests_.Connect(client, uid, pid);
    }
    void OnDisconnect(ClientId client) override { requests_.Disconnect(client); }
    void OnRequest(ClientId client, const KvWsHeader& header,
                   const std::vector<uint8_t>& payload) override {
        requests_.Handle(client, header.kind, header.request, payload);
    }

private:
    kv::machine::VolumeNameRequests requests_;
};

}  // namespace
#endif

Facilities::Facilities(HostServer& host, const std::string& root)
    : host_(host), stores_(std::make_unique<Stores>()) {
    // "Local\" and plain names are the session's of the process that gives them.
    list_.push_back(std::make_unique<ObjectFacility>(
        host, [root](pid_t pid) { return ProcessSessionNumber(root, pid); }));
    host.AddFacility(KV_WS_GROUP_OBJECTS, list_.back().get());
    list_.push_back(std::make_unique<AccountFacility>(host, root));
    host.AddFacility(KV_WS_GROUP_ACCOUNTS, list_.back().get());
#ifdef KV_WINSIM_HAS_MACHINE
    if (!StartMachine(host, root)) {
        ok_ = false;
        return;
    }
    list_.push_back(std::make_unique<RegistryFacility>(host, *stores_->registry));
    host.AddFacility(KV_WS_GROUP_REGISTRY, list_.back().get());
    list_.push_back(std::make_unique<EventLogFacility>(host, *stores_->eventLog));
    host.AddFacility(KV_WS_GROUP_EVENTLOG, list_.back().get());
#endif
#ifdef KV_WINSIM_HAS_STORAGE
    // Disks, volume stacks, drivers and file systems: mounted at boot, flushed
    // and shut down in order when the facility goes (a power cut saves nothing).
    kv::machine::IniFile ini;
    ini.Load(root + "/machine.ini");
    auto storage = std::make_unique<kv::storage::StorageFacility>(host);
    std::vector<std::string> problems;
    if (uint32_t e = storage->Boot(root, ini, &problems); e != 0) {
        fprintf(stderr, "winsim: cannot start the machine's storage (error %u)\n", e);
        ok_ = false;
        return;
    }
    for (const std::string& problem : problems) {
        fprintf(stderr, "winsim: %s\n", problem.c_str());
    }
    storage->Register();
    auto volumeNames = std::make_unique<VolumeNameFacility>(host, &storage->Storage().Disks());
    list_.push_back(std::move(storage));
    host.AddFacility(KV_WS_GROUP_VOLUMES, volumeNames.get());
    list_.push_back(std::move(volumeNames));
#endif
}

Facilities::~Facilities() = default;

bool Facilities::StartMachine([[maybe_unused]] HostServer& host,
                              [[maybe_unused]] const std::string& root) {
#ifdef KV_WINSIM_HAS_MACHINE
    Stores& s = *stores_;
    // An accepted request first asks the GUI programs; then a log-off ends
    // the caller's session and the others stop the machine.
    s.machine =
        MakeMachineServices(host, root,
                            [&s](kv::machine::ShutdownAction action, pid_t caller, uid_t account,
                                 uint32_t flags, uint32_t reason) {
                                if (s.endSession != nullptr) {
                                    s.endSession->Accepted(action, caller, account, flags, reason);
                                }
                            });
    // The SCM's facility comes before the boot, so that the host watches the
    // services that start at boot.
    auto power = std::make_unique<MachinePowerFacility>(host, *s.machine);
    s.power = power.get();
    host.AddFacility(KV_WS_GROUP_SERVICES, power.get());
    list_.push_back(std::move(power));
    auto* objects = static_cast<ObjectFacility*>(list_.front().get());
    auto endSession = std::make_unique<EndSessionQueries>(host, root, s.machine->Lifecycle(),
                                                          objects->Server().Queues(),
                                                          [&s](kv::machine::ShutdownAction action) {
                                                              if (s.power != nullptr) {
                                                                  s.power->Request(action);
                                                              }
                                                          });
    endSession->SetRequests(&s.machine->ShutdownRequestHandler());
    // The host's own stop tells the programs too, without veto, and gives
    // them their time to end before the services are stopped.
    s.power->SetReadyCheck(
        [&s] { return s.endSession == nullptr || s.endSession->ReadyToShutDown(); });
    s.endSession = endSession.get();
    host.AddFacility(KV_WS_GROUP_SYSTEM, endSession.get());
    list_.push_back(std::move(endSession));
    std::vector<std::string> problems;
    uint32_t e = s.machine->Boot(&problems);
    for (const std::string& problem : problems) {
        fprintf(stderr, "winsim: %s\n", problem.c_str());
    }
    if (e != 0) {
        fprintf(stderr, "winsim: the machine cannot boot (error %u)\n", e);
        return false;
    }
    s.registry = &s.machine->Registry();
    s.eventLog = &s.machine->Events();
#endif
    return true;
}

void Facilities::StopSignal() {
#ifdef KV_WINSIM_HAS_MACHINE
    if (stores_->power != nullptr) {
        stores_->power->Request(kv::machine::ShutdownAction::Shutdown);
        return;
    }
#endif
    host_.Stop();
}

bool Facilities::FinishRun() {
#ifdef KV_WINSIM_HAS_MACHINE
    if (stores_->power == nullptr) {
        return false;
    }
    kv::machine::ShutdownAction done = stores_->power->Completed();
    if (done == kv::machine::ShutdownAction::None) {
        return false;
    }
    // The facilities go first, the last made first (the storage flushes and
    // dismounts its file systems), so that the orderly end is recorded last.
    stores_->power = nullptr;
    stores_->endSession = nullptr;
    while (!list_.empty()) {
        list_.pop_back();
    }
    if (uint32_t e = stores_->machine->FinishShutdown(); e != 0) {
        fprintf(stderr, "winsim: the shut-down cannot be recorded (error %u)\n", e);
    }
    return done == kv::machine::ShutdownAction::Reboot;
#else
    return false;
#endif
}

}  // namespace kv::winsim
