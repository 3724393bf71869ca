#include "facilities.h"

#include <stdio.h>
#include <win32/time.h>

#include "object_facility.h"

#ifdef KV_WINSIM_HAS_MACHINE
#include <winsim_machine/event_log.h>
#include <winsim_machine/registry_store.h>

#include "event_log_facility.h"
#include "registry_facility.h"
#endif

#ifdef KV_WINSIM_HAS_STORAGE
#include <winsim_machine/ini_file.h>
#include <winsim_storage/storage_facility.h>
#endif

namespace kv::winsim {

struct Facilities::Stores {
#ifdef KV_WINSIM_HAS_MACHINE
    std::unique_ptr<kv::machine::RegistryStore> registry;
    std::unique_ptr<kv::machine::EventLog> eventLog;
#endif
};

Facilities::Facilities(HostServer& host, [[maybe_unused]] const std::string& root)
    : stores_(std::make_unique<Stores>()) {
    list_.push_back(std::make_unique<ObjectFacility>(host));
    host.AddFacility(KV_WS_GROUP_OBJECTS, list_.back().get());
#ifdef KV_WINSIM_HAS_MACHINE
    stores_->registry = std::make_unique<kv::machine::RegistryStore>(root + "/registry");
    if (uint32_t e = stores_->registry->Open(); e != 0) {
        fprintf(stderr, "winsim: cannot open the registry (error %u)\n", e);
        ok_ = false;
        return;
    }
    list_.push_back(std::make_unique<RegistryFacility>(host, *stores_->registry));
    host.AddFacility(KV_WS_GROUP_REGISTRY, list_.back().get());
    stores_->eventLog =
        std::make_unique<kv::machine::EventLog>(root + "/eventlog", stores_->registry.get(), [] {
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
            return static_cast<int64_t>((ticks - 116444736000000000ull) / 10000000ull);
        });
    if (uint32_t e = stores_->eventLog->Open(); e != 0) {
        fprintf(stderr, "winsim: cannot open the event log (error %u)\n", e);
        ok_ = false;
        return;
    }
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
    list_.push_back(std::move(storage));
#endif
}

Facilities::~Facilities() = default;

}  // namespace kv::winsim
