/*
 * Builds the machine-level services from one options set and drives them through boot, periodic
 * ticks and shutdown. The constructor creates the registry, event log, process host, service
 * manager, request handlers, disk set and lifecycle log under options_.folder, handing raw
 * pointers from one to the next, so the unique_ptr members own every object they point at. Boot
 * opens and loads them in dependency order and stops at the first failure, adding a line to
 * problems for each step it reports itself. Shutdown runs RequestShutdown to check and log the
 * call, BeginShutdown to stop services, then FinishShutdown to log the orderly end.
 */
#include <winsim_machine/machine_services.h>

#include <kv/win_errors.h>
#include <win32/wtext.h>
#include <winsim_machine/ini_file.h>
#include <winsim_machine/machine_text.h>
#include <winsim_machine/store_file.h>

namespace kv::machine {

MachineServices::MachineServices(MachineServicesOptions options) : options_(std::move(options)) {
    // Local copies are captured by value, so the lambdas below do not reach back into options_.
    const std::string folder = options_.folder;
    auto clockMs = options_.clockMs;
    if (!options_.notes) {
        // Used only when the caller gave no notes sink: each line goes to services.log prefixed by
        // whole seconds, so at 61500 ms a note reads "61 " followed by the text.
        options_.notes = [folder, clockMs](const std::u16string& line) {
            AppendLineDurably(folder + "/services.log",
                              std::to_string(clockMs() / 1000) + " " + ToUtf8(line));
        };
    }
    registry_ = std::make_unique<RegistryStore>(folder + "/registry", options_.policy);
    // The event log and lifecycle log take seconds, so the millisecond clock is divided by 1000
    // and truncated.
    events_ = std::make_unique<EventLog>(
        folder + "/eventlog", registry_.get(),
        [clockMs] { return static_cast<int64_t>(clockMs() / 1000); }, options_.messageFileResolver);
    processes_ = std::make_unique<ProcessServiceHost>(options_.programResolver,
                                                      options_.serviceEnvironment, options_.notes);
    scm_ = std::make_unique<ServiceManager>(registry_.get(), processes_.get(), clockMs);
    // The process host and the manager refer to each other, so the link can only be set once both
    // exist.
    processes_->SetManager(scm_.get());
    requests_ = std::make_unique<ServiceRequests>(scm_.get(), options_.send);
    disks_ = std::make_unique<DiskSet>(options_.policy);
    devices_ = std::make_unique<DeviceRequests>(disks_.get(), options_.policy, options_.send,
                                                options_.volumeRoute);
    volumeNames_ = std::make_unique<VolumeNameRequests>(disks_.get(), options_.send);
    lifecycle_ = std::make_unique<LifecycleLog>(
        folder, [clockMs] { return static_cast<int64_t>(clockMs() / 1000); }, options_.policy);
    shutdowns_ = std::make_unique<ShutdownRequests>(lifecycle_.get(), options_.send,
                                                    options_.shutdownAccepted);
}

MachineServices::~MachineServices() = default;

uint32_t MachineServices::Boot(std::vector<std::string>* problems) {
    uint32_t error = registry_->Open();
    if (error != ERROR_SUCCESS) {
        problems->push_back("the registry cannot be opened (error " + std::to_string(error) + ")");
        return error;
    }
    error = events_->Open();
    if (error != ERROR_SUCCESS) {
        problems->push_back("the event log cannot be opened (error " + std::to_string(error) + ")");
        return error;
    }
    IniFile ini;
    error = ini.Load(options_.folder + "/machine.ini");
    // A missing machine.ini is accepted; only other read errors stop the boot.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
        problems->push_back("machine.ini cannot be read");
        return error;
    }
    // DiskSet adds its own problem lines, so none is added here.
    error = disks_->Load(options_.folder, ini, problems);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    error = scm_->Load();
    if (error != ERROR_SUCCESS) {
        problems->push_back("the service records cannot be read (error " + std::to_string(error) +
                            ")");
        return error;
    }
    bool unexpected = false;
    // unexpected is set when the previous run did not reach FinishShutdown.
    error = lifecycle_->RecordBoot(&unexpected);
    if (error != ERROR_SUCCESS) {
        problems->push_back("the boot cannot be recorded");
        return error;
    }
    if (unexpected) {
        options_.notes(u"The previous system shutdown was unexpected.");
    }
    // Auto-start services start only after every store is open and the boot is logged.
    scm_->StartAutoStartServices();
    return ERROR_SUCCESS;
}

uint32_t MachineServices::RequestShutdown(uid_t caller, const ShutdownRequest& request,
                                          ShutdownAction* action) {
    return lifecycle_->Request(caller, request, action);
}

void MachineServices::BeginShutdown(uint64_t waitMs, std::function<void()> servicesStopped) {
    scm_->BeginShutdown(waitMs, std::move(servicesStopped));
}

uint32_t MachineServices::FinishShutdown() {
    return lifecycle_->RecordOrderlyShutdown();
}

void MachineServices::Tick() {
    processes_->Reap();
    scm_->Tick();
}

uint64_t MachineServices::NextDueMs() const {
    return scm_->NextDueMs();
}

void MachineServices::ChildEnded() {
    processes_->Reap();
}

}  // namespace kv::machine
