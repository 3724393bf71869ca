/*
 * Runs the service control manager of the simulated machine: a table of services by folded name,
 * loaded from and saved to the Services key of the machine registry, with access checks and each
 * service's run state. A start goes through the host to a new process and waits in START_PENDING
 * until that process's dispatcher connects. Status reports, control requests and process exits
 * then move the state, and callers waiting on starts and controls are answered through stored
 * callbacks. Tick times out starts and controls, runs due failure actions and forces a shutdown's
 * end; NextDueMs tells when it next has work.
 */
#include <winsim_machine/service_manager.h>
#include <winsim_machine/service_security.h>

#include <chrono>

#include <kv/win_errors.h>
#include <win32/base.h>
#include <win32/registry.h>
#include <win32/service.h>
#include <win32/wtext.h>
#include <winsim_machine/machine_text.h>

namespace kv::machine {

// Registry path under the machine hive holding one subkey per service.
const char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

namespace {

constexpr uint32_t kManagerQueryLockStatus = 0x0010u;
constexpr uint32_t kServiceEnumerateDependents = 0x0008u;
constexpr uint32_t kServicePauseContinue = 0x0040u;
constexpr uint32_t kServiceInterrogate = 0x0080u;
// Longest service name CreateService accepts, in UTF-16 units.
constexpr size_t kMaxServiceNameUnits = 256;

// Rights a non-administrator may hold on the manager; administrators may hold
// SC_MANAGER_ALL_ACCESS.
constexpr uint32_t kManagerUserRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | kManagerQueryLockStatus | READ_CONTROL;
// Rights a non-administrator may hold on a service with no stored security: query, interrogate and
// user-defined controls, but not start, stop, pause, change or delete.
constexpr uint32_t kServiceUserRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                        kServiceEnumerateDependents | kServiceInterrogate |
                                        SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Replaces each generic bit in desired by the rights given for it and keeps the specific bits. For
// a service, GENERIC_READ alone becomes READ_CONTROL plus the query, interrogate and enumerate
// rights.
uint32_t MapGeneric(uint32_t desired, uint32_t read, uint32_t write, uint32_t execute,
                    uint32_t all) {
    uint32_t mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) {
        mapped |= read;
    }
    if (desired & GENERIC_WRITE) {
        mapped |= write;
    }
    if (desired & GENERIC_EXECUTE) {
        mapped |= execute;
    }
    if (desired & GENERIC_ALL) {
        mapped |= all;
    }
    return mapped;
}

// A request with MAXIMUM_ALLOWED gets the caller's whole set and never fails. Otherwise every
// requested bit must be in the set, or the whole request is refused and nothing is granted.
uint32_t Grant(bool admin, uint32_t desired, uint32_t userRights, uint32_t allRights,
               uint32_t* granted) {
    uint32_t allowed = admin ? allRights : userRights;
    if (desired & MAXIMUM_ALLOWED) {
        *granted = allowed;
        return ERROR_SUCCESS;
    }
    if ((desired & ~allowed) != 0) {
        *granted = 0;
        return ERROR_ACCESS_DENIED;
    }
    *granted = desired;
    return ERROR_SUCCESS;
}

// Registry path of one service's key, using the name as given.
std::u16string ServiceKey(const std::u16string& name) {
    return std::u16string(kServicesKey) + u"\\" + name;
}

// Four bytes, low byte first.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Reads four bytes at at, low byte first; the caller has checked the size.
uint32_t GetU32(const std::vector<uint8_t>& in, size_t at) {
    return static_cast<uint32_t>(in[at]) | (static_cast<uint32_t>(in[at + 1]) << 8) |
           (static_cast<uint32_t>(in[at + 2]) << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
}

// The access right a control needs, or 0 for a control no caller may send.
uint32_t RightForControl(uint32_t control) {
    if (control == SERVICE_CONTROL_STOP) {
        return SERVICE_STOP;
    }
    if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
        return kServicePauseContinue;
    }
    if (control == SERVICE_CONTROL_INTERROGATE) {
        return kServiceInterrogate;
    }
    // Codes 128 to 255 are the user-defined controls. SERVICE_CONTROL_SHUTDOWN has no right here,
    // so ControlService refuses it and only BeginShutdown sends it.
    if (control >= 128 && control <= 255) {
        return SERVICE_USER_DEFINED_CONTROL;
    }
    return 0;
}

// Checks the control against the service's controlsAccepted bits; interrogate and user-defined
// codes need no bit.
bool ControlAccepted(uint32_t control, uint32_t accepted) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return (accepted & SERVICE_ACCEPT_STOP) != 0;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
        case SERVICE_CONTROL_SHUTDOWN:
            return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
        default:
            return true;  // interrogate and user-defined controls
    }
}

}  // namespace

// Layout: reset period, action count, then type and delay for each action, each as four
// little-endian bytes. Two actions make 24 bytes.
std::vector<uint8_t> EncodeFailureActions(const FailureActions& actions) {
    std::vector<uint8_t> data;
    PutU32(&data, actions.resetPeriodSeconds);
    PutU32(&data, static_cast<uint32_t>(actions.actions.size()));
    for (const FailureAction& action : actions.actions) {
        PutU32(&data, action.type);
        PutU32(&data, action.delayMs);
    }
    return data;
}

bool DecodeFailureActions(const std::vector<uint8_t>& data, FailureActions* actions) {
    // The size must match the count exactly: with count 2 only 24 bytes pass, so extra or missing
    // bytes fail.
    if (data.size() < 8) {
        return false;
    }
    uint32_t count = GetU32(data, 4);
    // The count is widened before multiplying so a large count cannot wrap the expected size.
    if (data.size() != 8 + static_cast<size_t>(count) * 8) {
        return false;
    }
    // *actions is touched only once the size is known to be right.
    actions->resetPeriodSeconds = GetU32(data, 0);
    actions->actions.clear();
    for (uint32_t i = 0; i < count; ++i) {
        actions->actions.push_back({GetU32(data, 8 + 8 * i), GetU32(data, 12 + 8 * i)});
    }
    return true;
}

// realClock_ defaults to a steady clock in milliseconds; clock_ is taken as given and serves as
// the machine's clock.
ServiceManager::ServiceManager(RegistryStore* registry, ServiceHost* host, Clock clock,
                               Clock realClock)
    : registry_(registry), host_(host), clock_(std::move(clock)), realClock_(std::move(realClock)) {
    if (!realClock_) {
        realClock_ = [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        };
    }
}

// Rebuilds the table from the registry. A missing Services key means no services, and a subkey
// without ImagePath is skipped. Missing values take the fallbacks given to GetDword and GetString.
// A FailureActions value that does not decode fails the whole load.
uint32_t ServiceManager::Load() {
    services_.clear();
    std::vector<std::u16string> names;
    uint32_t error =
        registry_->ListSubKeys(kLocalSystemUid, RegHive::LocalMachine, kServicesKey, &names);
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    for (const std::u16string& name : names) {
        std::u16string key = ServiceKey(name);
        RegValue image;
        if (registry_->QueryValue(kLocalSystemUid, RegHive::LocalMachine, key, u"ImagePath",
                                  &image) != ERROR_SUCCESS) {
            continue;  // not a service of its own (e.g. the event-log sources)
        }
        Service service;
        ServiceConfig& c = service.config;
        c.name = name;
        c.imagePath = RegDataText(image.data);
        c.displayName = registry_->GetString(key, u"DisplayName");
        c.serviceType = registry_->GetDword(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
        c.startType = registry_->GetDword(key, u"Start", SERVICE_DEMAND_START);
        c.errorControl = registry_->GetDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
        c.account = registry_->GetString(key, u"ObjectName");
        c.description = registry_->GetString(key, u"Description");
        RegValue security;
        if (registry_->QueryValue(kLocalSystemUid, RegHive::LocalMachine, key, u"Security",
                                  &security) == ERROR_SUCCESS) {
            c.security = security.data;
        }
        c.failure.command = registry_->GetString(key, u"FailureCommand");
        c.failure.rebootMessage = registry_->GetString(key, u"RebootMessage");
        RegValue actions;
        if (registry_->QueryValue(kLocalSystemUid, RegHive::LocalMachine, key, u"FailureActions",
                                  &actions) == ERROR_SUCCESS &&
            !DecodeFailureActions(actions.data, &c.failure)) {
            return ERROR_REGISTRY_CORRUPT;
        }
        service.status.serviceType = c.serviceType;
        services_[FoldName(name)] = std::move(service);
    }
    return ERROR_SUCCESS;
}

// Writes every config field to the service's key, making the key if needed. The first error stops
// all later writes and is returned, so a failure can leave some values written.
uint32_t ServiceManager::Persist(const Service& service) {
    const ServiceConfig& c = service.config;
    std::u16string key = ServiceKey(c.name);
    uint32_t error = registry_->CreateKey(kLocalSystemUid, RegHive::LocalMachine, key, nullptr);
    // An empty REG_SZ field is removed rather than stored, and a value already missing counts as
    // removed. ImagePath is REG_EXPAND_SZ, so it is always written.
    auto text = [&](const char16_t* name, uint32_t type, const std::u16string& value) {
        if (error != ERROR_SUCCESS) {
            return;
        }
        if (value.empty() && type == REG_SZ) {
            uint32_t removed =
                registry_->DeleteValue(kLocalSystemUid, RegHive::LocalMachine, key, name);
            error = removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
            return;
        }
        error = registry_->SetString(key, name, type, value);
    };
    auto number = [&](const char16_t* name, uint32_t value) {
        if (error == ERROR_SUCCESS) {
            error = registry_->SetDword(key, name, value);
        }
    };
    number(u"Type", c.serviceType);
    number(u"Start", c.startType);
    number(u"ErrorControl", c.errorControl);
    text(u"ImagePath", REG_EXPAND_SZ, c.imagePath);
    text(u"DisplayName", REG_SZ, c.displayName);
    text(u"ObjectName", REG_SZ, c.account);
    text(u"Description", REG_SZ, c.description);
    text(u"FailureCommand", REG_SZ, c.failure.command);
    text(u"RebootMessage", REG_SZ, c.failure.rebootMessage);
    // FailureActions is written even with no actions; Security is written only when a descriptor
    // is set.
    if (error == ERROR_SUCCESS) {
        error = registry_->SetValue(kLocalSystemUid, RegHive::LocalMachine, key, u"FailureActions",
                                    REG_BINARY, EncodeFailureActions(c.failure));
    }
    if (error == ERROR_SUCCESS && !c.security.empty()) {
        error = registry_->SetValue(kLocalSystemUid, RegHive::LocalMachine, key, u"Security",
                                    REG_BINARY, c.security);
    }
    return error;
}

// Maps generic rights, then always adds SC_MANAGER_CONNECT. Both sets hold it, so a request for 0
// still succeeds and grants connect.
uint32_t ServiceManager::GrantManagerAccess(uid_t caller, uint32_t desired,
                                            uint32_t* granted) const {
    uint32_t mapped =
        MapGeneric(desired, kManagerUserRights, SC_MANAGER_CREATE_SERVICE | READ_CONTROL,
                   SC_MANAGER_CONNECT | kManagerQueryLockStatus, SC_MANAGER_ALL_ACCESS);
    return Grant(registry_->Policy().isAdministrator(caller), mapped | SC_MANAGER_CONNECT,
                 kManagerUserRights, SC_MANAGER_ALL_ACCESS, granted);
}

uint32_t ServiceManager::GrantServiceAccess(uid_t caller, uint32_t desired,
                                            uint32_t* granted) const {
    uint32_t mapped = MapGeneric(desired,
                                 READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     kServiceInterrogate | kServiceEnumerateDependents,
                                 READ_CONTROL | SERVICE_CHANGE_CONFIG,
                                 READ_CONTROL | SERVICE_START | SERVICE_STOP |
                                     kServicePauseContinue | SERVICE_USER_DEFINED_CONTROL,
                                 SERVICE_ALL_ACCESS);
    return Grant(registry_->Policy().isAdministrator(caller), mapped, kServiceUserRights,
                 SERVICE_ALL_ACCESS, granted);
}

uint32_t ServiceManager::GrantOpenAccess(uid_t caller, const std::u16string& name, uint32_t desired,
                                         uint32_t* granted) const {
    const Service* service = Lookup(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    if (service->config.security.empty()) {
        return GrantServiceAccess(caller, desired, granted);
    }
    // With stored security the DACL decides, checked against the caller and the administrator
    // test; without it the fixed user or administrator set applies.
    return CheckServiceDacl(service->config.security, caller, registry_->Policy().isAdministrator,
                            desired, granted);
}

// Needs WRITE_DAC on the handle and a service not marked for delete. The DACL is normalized for
// the caller before it is saved. If saving fails the previous config is restored, so the table
// keeps the old descriptor.
uint32_t ServiceManager::SetSecurity(uid_t caller, uint32_t access, const std::u16string& name,
                                     std::vector<uint8_t> dacl) {
    Service* service = nullptr;
    if (uint32_t error = OpenForChange(name, access, WRITE_DAC, &service); error != ERROR_SUCCESS) {
        return error;
    }
    if (!NormalizeServiceDacl(dacl, caller)) {
        return ERROR_INVALID_PARAMETER;
    }
    ServiceConfig before = service->config;
    service->config.security = std::move(dacl);
    uint32_t error = Persist(*service);
    if (error != ERROR_SUCCESS) {
        service->config = before;
    }
    return error;
}

ServiceManager::Service* ServiceManager::Lookup(const std::u16string& name) {
    auto it = services_.find(FoldName(name));
    return it == services_.end() ? nullptr : &it->second;
}

const ServiceManager::Service* ServiceManager::Lookup(const std::u16string& name) const {
    auto it = services_.find(FoldName(name));
    return it == services_.end() ? nullptr : &it->second;
}

// Open accepts a service marked for delete; OpenForChange adds that refusal.
uint32_t ServiceManager::Open(const std::u16string& name, uint32_t access, uint32_t right,
                              Service** found) {
    Service* service = Lookup(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    if ((access & right) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    *found = service;
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::OpenForChange(const std::u16string& name, uint32_t access, uint32_t right,
                                       Service** found) {
    Service* service = nullptr;
    if (uint32_t error = Open(name, access, right, &service); error != ERROR_SUCCESS) {
        return error;
    }
    if (service->markedForDelete) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    *found = service;
    return ERROR_SUCCESS;
}

// pid 0 never matches, since a service with no process has pid 0.
ServiceManager::Service* ServiceManager::ByPid(pid_t pid) {
    for (auto& [folded, service] : services_) {
        if (pid != 0 && service.pid == pid) {
            return &service;
        }
    }
    return nullptr;
}

// Checks, in order, the handle right, then the name (1 to 256 units, no slash or backslash), then
// the image path, the start type and a service type that shares a bit with the mask. The service
// is saved before it enters the table, so a failed write leaves the table unchanged.
uint32_t ServiceManager::CreateService(uint32_t managerAccess, const ServiceConfig& config) {
    if ((managerAccess & SC_MANAGER_CREATE_SERVICE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (config.name.empty() || config.name.size() > kMaxServiceNameUnits ||
        config.name.find_first_of(u"/\\") != std::u16string::npos) {
        return ERROR_INVALID_NAME;
    }
    if (config.imagePath.empty() || config.startType > SERVICE_DISABLED ||
        (config.serviceType & (SERVICE_WIN32_OWN_PROCESS | 0x20u)) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (Lookup(config.name) != nullptr) {
        return ERROR_SERVICE_EXISTS;
    }
    Service service;
    service.config = config;
    // A missing display name becomes the service name, and a missing account becomes LocalSystem,
    // which StartServiceProcess accepts.
    if (service.config.displayName.empty()) {
        service.config.displayName = config.name;
    }
    if (service.config.account.empty()) {
        service.config.account = u"LocalSystem";
    }
    service.status.serviceType = config.serviceType;
    uint32_t error = Persist(service);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    services_[FoldName(config.name)] = std::move(service);
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::Find(const std::u16string& name, ServiceConfig* config) const {
    const Service* service = Lookup(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    *config = service->config;
    return ERROR_SUCCESS;
}

// Names in folded-name order, each in the spelling it was created with.
std::vector<std::u16string> ServiceManager::Names() const {
    std::vector<std::u16string> names;
    for (const auto& [folded, service] : services_) {
        names.push_back(service.config.name);
    }
    return names;
}

// Only marks the service. RemoveIfDeleted removes it now if it is stopped; otherwise removal waits
// until it reaches SERVICE_STOPPED through SetStatus, a process exit or a timeout, and until then
// OpenForChange refuses it.
uint32_t ServiceManager::DeleteService(uint32_t access, const std::u16string& name) {
    Service* service = nullptr;
    if (uint32_t error = OpenForChange(name, access, DELETE, &service); error != ERROR_SUCCESS) {
        return error;
    }
    service->markedForDelete = true;
    RemoveIfDeleted(FoldName(name));
    return ERROR_SUCCESS;
}

// Removes a service only once it is both marked for delete and stopped; in any other case nothing
// happens.
void ServiceManager::RemoveIfDeleted(const std::u16string& folded) {
    auto it = services_.find(folded);
    if (it == services_.end() || !it->second.markedForDelete ||
        it->second.status.currentState != SERVICE_STOPPED) {
        return;
    }
    // Whoever still waits on the service is answered before it goes: a stop
    // that brought it down has succeeded; a start or another control cannot.
    Service& service = it->second;
    FinishStartWaiters(service, ERROR_SERVICE_MARKED_FOR_DELETE);
    std::vector<PendingControl> controls;
    controls.swap(service.controls);
    for (PendingControl& pending : controls) {
        if (pending.done) {
            pending.done(
                pending.control == SERVICE_CONTROL_STOP ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE,
                service.status);
        }
    }
    // The whole registry key leaves with the table entry.
    registry_->DeleteTree(kLocalSystemUid, RegHive::LocalMachine, ServiceKey(service.config.name));
    services_.erase(it);
}

uint32_t ServiceManager::ChangeDescription(uint32_t access, const std::u16string& name,
                                           const std::optional<std::u16string>& description) {
    Service* service = nullptr;
    if (uint32_t error = OpenForChange(name, access, SERVICE_CHANGE_CONFIG, &service);
        error != ERROR_SUCCESS) {
        return error;
    }
    // A missing description changes nothing, but the access and delete checks above still decide
    // the result.
    if (!description) {
        return ERROR_SUCCESS;
    }
    ServiceConfig before = service->config;
    service->config.description = *description;
    uint32_t error = Persist(*service);
    if (error != ERROR_SUCCESS) {
        service->config = before;
    }
    return error;
}

uint32_t ServiceManager::ChangeFailureActions(uint32_t access, const std::u16string& name,
                                              const FailureActionsChange& change) {
    Service* service = nullptr;
    if (uint32_t error = OpenForChange(name, access, SERVICE_CHANGE_CONFIG, &service);
        error != ERROR_SUCCESS) {
        return error;
    }
    // Every action is checked before anything changes, so one bad action leaves the config as it
    // was.
    if (change.actions) {
        for (const FailureAction& action : *change.actions) {
            if (action.type > SC_ACTION_RUN_COMMAND) {
                return ERROR_INVALID_PARAMETER;
            }
            // A restart action needs the right to start the service.
            if (action.type == SC_ACTION_RESTART && (access & SERVICE_START) == 0) {
                return ERROR_ACCESS_DENIED;
            }
        }
    }
    ServiceConfig before = service->config;
    FailureActions& f = service->config.failure;
    if (change.rebootMessage) {
        f.rebootMessage = *change.rebootMessage;
    }
    if (change.command) {
        f.command = *change.command;
    }
    // The reset period changes only together with a new action list.
    if (change.actions) {
        f.actions = *change.actions;
        f.resetPeriodSeconds = change.resetPeriodSeconds;
    }
    uint32_t error = Persist(*service);
    if (error != ERROR_SUCCESS) {
        service->config = before;
    }
    return error;
}

uint32_t ServiceManager::QueryStatus(uint32_t access, const std::u16string& name,
                                     ServiceStatusInfo* status) {
    Service* service = nullptr;
    if (uint32_t error = Open(name, access, SERVICE_QUERY_STATUS, &service);
        error != ERROR_SUCCESS) {
        return error;
    }
    *status = service->status;
    return ERROR_SUCCESS;
}

// Starts the process through the host, then resets the per-run state. There is no dispatcher yet
// and no stop reported. Fresh start deadlines are set on both clocks and any pending failure
// action is cleared. The status becomes START_PENDING with the new pid; on failure the service is
// left as it was.
uint32_t ServiceManager::LaunchProcess(Service& service,
                                       const std::vector<std::u16string>& arguments) {
    pid_t pid = 0;
    uint32_t error = host_->StartServiceProcess(service.config, &pid);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    service.pid = pid;
    service.dispatcherConnected = false;
    service.stopReported = false;
    service.sink = nullptr;
    service.startArguments = arguments;
    service.startDeadline = clock_() + kStartTimeoutMs;
    service.startRealDeadline = realClock_() + kStartTimeoutMs;
    service.actionDue = 0;
    ServiceStatusInfo& s = service.status;
    s = ServiceStatusInfo{};
    s.serviceType = service.config.serviceType;
    s.currentState = SERVICE_START_PENDING;
    s.waitHint = 2000;
    s.processId = static_cast<uint32_t>(pid);
    return ERROR_SUCCESS;
}

// Returns ERROR_IO_PENDING once the process has started. done is called later: with ERROR_SUCCESS
// when the dispatcher connects, or with an error when the start times out, the process ends first,
// the service is removed, or a shutdown stops it.
uint32_t ServiceManager::StartService(uint32_t access, const std::u16string& name,
                                      const std::vector<std::u16string>& arguments,
                                      StartDone done) {
    Service* service = nullptr;
    if (uint32_t error = Open(name, access, SERVICE_START, &service); error != ERROR_SUCCESS) {
        return error;
    }
    // The right is checked before the shutdown and state checks, so a caller without SERVICE_START
    // gets access denied in every case.
    if (shuttingDown_) {
        return ERROR_SHUTDOWN_IN_PROGRESS;
    }
    if (service->markedForDelete) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    if (service->config.startType == SERVICE_DISABLED) {
        return ERROR_SERVICE_DISABLED;
    }
    if (service->status.currentState != SERVICE_STOPPED) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    uint32_t error = LaunchProcess(*service, arguments);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (done) {
        service->startWaiters.push_back(std::move(done));
    }
    return ERROR_IO_PENDING;
}

uint32_t ServiceManager::ControlService(uint32_t access, const std::u16string& name,
                                        uint32_t control, ControlDone done) {
    // Lookup rather than Open, because the needed right depends on the control code.
    Service* service = Lookup(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    uint32_t right = RightForControl(control);
    if (right == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((access & right) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    ServiceStatusInfo& s = service->status;
    if (s.currentState == SERVICE_STOPPED) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    // A control is refused until the dispatcher has connected, while the service is starting or
    // stopping, and when its controlsAccepted do not take it.
    if (!service->dispatcherConnected || s.currentState == SERVICE_START_PENDING ||
        s.currentState == SERVICE_STOP_PENDING || !ControlAccepted(control, s.controlsAccepted)) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // The control is queued, with deadlines on both clocks, before it is sent, so an answer that
    // comes back during the sink call still finds it.
    service->controls.push_back(
        {control, clock_() + kControlTimeoutMs, realClock_() + kControlTimeoutMs, std::move(done)});
    ServiceCommand command;
    command.kind = ServiceCommand::kControl;
    command.serviceName = service->config.name;
    command.control = control;
    service->sink(command);
    return ERROR_IO_PENDING;
}

// Accepted once per run, from the pid of a service still in START_PENDING, with a usable sink. The
// start command carries the service name first, then the start arguments. Start waiters succeed at
// this point, not when the service reports RUNNING.
uint32_t ServiceManager::DispatcherConnect(pid_t pid, CommandSink sink) {
    Service* service = ByPid(pid);
    if (service == nullptr || service->dispatcherConnected ||
        service->status.currentState != SERVICE_START_PENDING || !sink) {
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    service->dispatcherConnected = true;
    service->sink = std::move(sink);
    ServiceCommand command;
    command.kind = ServiceCommand::kStart;
    command.serviceName = service->config.name;
    command.arguments.push_back(service->config.name);
    command.arguments.insert(command.arguments.end(), service->startArguments.begin(),
                             service->startArguments.end());
    service->sink(command);
    FinishStartWaiters(*service, ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::SetStatus(pid_t pid, const std::u16string& name,
                                   const ServiceStatusInfo& status) {
    Service* service = Lookup(name);
    // Only the service's own process may report, after its dispatcher connected and before it
    // reported a stop; reports after SERVICE_STOPPED are refused.
    if (service == nullptr || service->pid != pid || !service->dispatcherConnected ||
        service->stopReported) {
        return ERROR_INVALID_HANDLE;
    }
    // States outside STOPPED to PAUSED are refused; serviceType and processId stay as the manager
    // set them rather than being copied.
    if (status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED) {
        return ERROR_INVALID_DATA;
    }
    ServiceStatusInfo& s = service->status;
    s.currentState = status.currentState;
    s.controlsAccepted = status.controlsAccepted;
    s.win32ExitCode = status.win32ExitCode;
    s.serviceSpecificExitCode = status.serviceSpecificExitCode;
    s.checkPoint = status.checkPoint;
    s.waitHint = status.waitHint;
    // Controls still pending stay queued until ControlHandled, a timeout or the process exit
    // answers them.
    if (status.currentState == SERVICE_STOPPED) {
        service->stopReported = true;
        s.processId = 0;
        s.controlsAccepted = 0;
        // A stop reported from inside a control handler answers that control.
        if (shuttingDown_) {
            CheckShutdownDone();
        }
        RemoveIfDeleted(FoldName(name));
    }
    return ERROR_SUCCESS;
}

// Answers the oldest pending control with the same code; a report from another pid, or for a
// control not pending, is ignored.
void ServiceManager::ControlHandled(pid_t pid, const std::u16string& name, uint32_t control) {
    Service* service = Lookup(name);
    if (service == nullptr || service->pid != pid) {
        return;
    }
    for (auto it = service->controls.begin(); it != service->controls.end(); ++it) {
        if (it->control == control) {
            // The callback is moved out and its entry erased before the call, so the callback sees
            // the list without it.
            ControlDone done = std::move(it->done);
            service->controls.erase(it);
            if (done) {
                done(ERROR_SUCCESS, service->status);
            }
            return;
        }
    }
}

// Swapping first means waiters added by a callback are kept for a later answer instead of being
// answered here.
void ServiceManager::FinishStartWaiters(Service& service, uint32_t error) {
    std::vector<StartDone> waiters;
    waiters.swap(service.startWaiters);
    for (StartDone& done : waiters) {
        done(error);
    }
}

// Every pending control gets the same error and the service's current status; controls queued by a
// callback stay for later.
void ServiceManager::AnswerControls(Service& service, uint32_t error) {
    std::vector<PendingControl> controls;
    controls.swap(service.controls);
    for (PendingControl& pending : controls) {
        if (pending.done) {
            pending.done(error, service.status);
        }
    }
}

// Setting stopReported makes a later exit of the old process count as a clean end, so
// ProcessExited then applies no failure action.
void ServiceManager::MarkStopped(Service& service, uint32_t exitCode) {
    ServiceStatusInfo& s = service.status;
    s.currentState = SERVICE_STOPPED;
    s.controlsAccepted = 0;
    s.win32ExitCode = exitCode;
    s.serviceSpecificExitCode = 0;
    s.checkPoint = 0;
    s.waitHint = 0;
    s.processId = 0;
    service.stopReported = true;
}

void ServiceManager::ProcessExited(pid_t pid, int exitCode) {
    Service* service = ByPid(pid);
    if (service == nullptr) {
        return;
    }
    // The folded name is taken first because RemoveIfDeleted below may erase the service.
    std::u16string folded = FoldName(service->config.name);
    service->pid = 0;
    service->dispatcherConnected = false;
    service->sink = nullptr;
    // A process that reported SERVICE_STOPPED, or was marked stopped by the manager, ended
    // normally, and its pending controls succeed.
    if (service->stopReported) {
        AnswerControls(*service, ERROR_SUCCESS);
    } else {
        // The process ended without reporting SERVICE_STOPPED: a failure.
        MarkStopped(*service, ERROR_PROCESS_ABORTED);
        FinishStartWaiters(*service, ERROR_PROCESS_ABORTED);
        AnswerControls(*service, ERROR_SERVICE_NOT_ACTIVE);
        host_->Note(u"The " + service->config.displayName +
                    u" service terminated unexpectedly with exit code " +
                    ToUtf16(std::to_string(exitCode)) + u".");
        // No failure action while shutting down or for a service about to be removed.
        if (!shuttingDown_ && !service->markedForDelete) {
            ApplyFailureAction(*service);
        }
    }
    if (shuttingDown_) {
        CheckShutdownDone();
    }
    RemoveIfDeleted(folded);
}

// Counts failures and picks the action for this one. The count restarts when the last failure is
// at least the reset period old, unless the period is INFINITE. With a 60 second period, failures
// at 0 s and 70 s both count as first failures.
void ServiceManager::ApplyFailureAction(Service& service) {
    uint64_t now = clock_();
    const FailureActions& f = service.config.failure;
    if (service.hasFailed && f.resetPeriodSeconds != INFINITE &&
        now - service.lastFailureMs >= static_cast<uint64_t>(f.resetPeriodSeconds) * 1000) {
        service.failureCount = 0;
    }
    service.failureCount++;
    service.lastFailureMs = now;
    service.hasFailed = true;
    if (f.actions.empty()) {
        return;
    }
    // Failures beyond the list reuse its last action: with three actions the fifth failure takes
    // index min(5, 3) - 1 = 2.
    size_t index = std::min<size_t>(service.failureCount, f.actions.size()) - 1;
    service.action = f.actions[index];
    if (service.action.type == SC_ACTION_NONE) {
        return;
    }
    // Tick runs the action once the machine clock reaches actionDue. Zero there means nothing is
    // due, so a due time of 0 is moved to 1.
    service.actionDue = now + service.action.delayMs;
    if (service.actionDue == 0) {
        service.actionDue = 1;
    }
}

// Launches each stopped, automatic, undeleted service without start waiters. A failure is only
// noted, and the remaining services still start.
void ServiceManager::StartAutoStartServices() {
    for (auto& [folded, service] : services_) {
        if (service.config.startType == SERVICE_AUTO_START && !service.markedForDelete &&
            service.status.currentState == SERVICE_STOPPED) {
            uint32_t error = LaunchProcess(service, {});
            if (error != ERROR_SUCCESS) {
                host_->Note(u"The " + service.config.displayName +
                            u" service failed to start due to the following error: " +
                            ToUtf16(std::to_string(error)));
            }
        }
    }
}

// done is called once every service is stopped, or at the latest when Tick reaches the deadline,
// which is at least kMinShutdownWaitMs away.
void ServiceManager::BeginShutdown(uint64_t waitMs, std::function<void()> done) {
    shuttingDown_ = true;
    shutdownDone_ = std::move(done);
    shutdownDeadline_ = clock_() + std::max(waitMs, kMinShutdownWaitMs);
    for (auto& [folded, service] : services_) {
        // Pending failure actions are dropped so nothing restarts during shutdown.
        service.actionDue = 0;
        ServiceStatusInfo& s = service.status;
        if (s.currentState == SERVICE_STOPPED) {
            continue;
        }
        // A connected, running service that accepts the notice gets SERVICE_CONTROL_SHUTDOWN and
        // is left to stop itself. No control deadline is queued, so only the shutdown deadline
        // bounds it.
        if (service.dispatcherConnected && s.currentState != SERVICE_START_PENDING &&
            (s.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0) {
            ServiceCommand command;
            command.kind = ServiceCommand::kControl;
            command.serviceName = service.config.name;
            command.control = SERVICE_CONTROL_SHUTDOWN;
            service.sink(command);
            continue;
        }
        // A service that takes no shut-down notice is ended with the machine.
        pid_t pid = service.pid;
        // The state is marked before the kill, so the exit that follows counts as reported and
        // triggers no failure action.
        MarkStopped(service, ERROR_SUCCESS);
        FinishStartWaiters(service, ERROR_SHUTDOWN_IN_PROGRESS);
        AnswerControls(service, ERROR_SHUTDOWN_IN_PROGRESS);
        if (pid != 0) {
            host_->KillProcess(pid);
        }
    }
    // If every service is already stopped, done runs before BeginShutdown returns.
    CheckShutdownDone();
}

// done is moved out and cleared before the call, so a reentrant check cannot run it twice.
void ServiceManager::CheckShutdownDone() {
    if (!shuttingDown_ || !shutdownDone_) {
        return;
    }
    for (const auto& [folded, service] : services_) {
        if (service.status.currentState != SERVICE_STOPPED) {
            return;
        }
    }
    std::function<void()> done = std::move(shutdownDone_);
    shutdownDone_ = nullptr;
    done();
}

// Handles what has come due: start timeouts, control timeouts, failure actions and the shutdown
// deadline. A deadline counts only once both the machine clock and the real clock have passed it.
void ServiceManager::Tick() {
    uint64_t now = clock_();
    const uint64_t realNow = realClock_();
    std::vector<std::u16string> touched;
    for (auto& [folded, service] : services_) {
        // For example, with machine time at 50000, past the start deadline, but real time short of
        // startRealDeadline, the deadline moves to 50000 plus kStartTimeoutMs and the check below
        // does not fire.
        if (service.status.currentState == SERVICE_START_PENDING && !service.dispatcherConnected &&
            service.startDeadline != 0 && now >= service.startDeadline &&
            realNow < service.startRealDeadline) {
            // Due on the machine clock but not yet in real time: look again
            // a wait's length of machine time later.
            service.startDeadline = now + kStartTimeoutMs;
        }
        if (service.status.currentState == SERVICE_START_PENDING && !service.dispatcherConnected &&
            service.startDeadline != 0 && now >= service.startDeadline) {
            pid_t pid = service.pid;
            // The state is marked before the kill, so the process's exit triggers no failure
            // action.
            MarkStopped(service, ERROR_SERVICE_REQUEST_TIMEOUT);
            FinishStartWaiters(service, ERROR_SERVICE_REQUEST_TIMEOUT);
            host_->KillProcess(pid);
            // Removal waits until after the loop, because RemoveIfDeleted erases from the map
            // being walked.
            touched.push_back(folded);
        }
        for (auto it = service.controls.begin(); it != service.controls.end();) {
            // Controls follow the same two-clock rule. A timed-out control is answered with
            // ERROR_SERVICE_REQUEST_TIMEOUT while the service keeps running.
            if (now >= it->deadline && realNow < it->realDeadline) {
                it->deadline = now + kControlTimeoutMs;
            }
            if (now >= it->deadline) {
                ControlDone done = std::move(it->done);
                it = service.controls.erase(it);
                if (done) {
                    done(ERROR_SERVICE_REQUEST_TIMEOUT, service.status);
                }
            } else {
                ++it;
            }
        }
        // actionDue is cleared first so the action runs once; no action runs while shutting down.
        if (service.actionDue != 0 && now >= service.actionDue && !shuttingDown_) {
            service.actionDue = 0;
            switch (service.action.type) {
                case SC_ACTION_RESTART:
                    // A restart happens only while the service is still stopped and not marked for
                    // delete; a service a caller has started meanwhile is left alone.
                    if (service.status.currentState == SERVICE_STOPPED &&
                        !service.markedForDelete) {
                        uint32_t error = LaunchProcess(service, {});
                        if (error != ERROR_SUCCESS) {
                            host_->Note(u"The " + service.config.displayName +
                                        u" service could not be restarted: " +
                                        ToUtf16(std::to_string(error)));
                        }
                    }
                    break;
                case SC_ACTION_RUN_COMMAND:
                    if (!service.config.failure.command.empty()) {
                        host_->RunCommand(service.config.failure.command);
                    }
                    break;
                case SC_ACTION_REBOOT:
                    host_->RequestReboot(service.config.failure.rebootMessage);
                    break;
                default:
                    break;
            }
        }
    }
    for (const std::u16string& folded : touched) {
        RemoveIfDeleted(folded);
    }
    // At the shutdown deadline every service still running is marked stopped, its controls are
    // refused and its process killed, so CheckShutdownDone can then finish.
    if (shuttingDown_ && shutdownDone_ && now >= shutdownDeadline_) {
        for (auto& [folded, service] : services_) {
            if (service.status.currentState != SERVICE_STOPPED) {
                pid_t pid = service.pid;
                MarkStopped(service, ERROR_SERVICE_REQUEST_TIMEOUT);
                AnswerControls(service, ERROR_SHUTDOWN_IN_PROGRESS);
                if (pid != 0) {
                    host_->KillProcess(pid);
                }
            }
        }
        CheckShutdownDone();
    }
}

// Earliest machine-clock time at which Tick has work, or UINT64_MAX when there is none; real-clock
// deadlines are not considered.
uint64_t ServiceManager::NextDueMs() const {
    uint64_t next = UINT64_MAX;
    for (const auto& [folded, service] : services_) {
        if (service.status.currentState == SERVICE_START_PENDING && !service.dispatcherConnected &&
            service.startDeadline != 0) {
            next = std::min(next, service.startDeadline);
        }
        for (const PendingControl& pending : service.controls) {
            next = std::min(next, pending.deadline);
        }
        if (service.actionDue != 0 && !shuttingDown_) {
            next = std::min(next, service.actionDue);
        }
    }
    if (shuttingDown_ && shutdownDone_) {
        next = std::min(next, shutdownDeadline_);
    }
    return next;
}

}  // namespace kv::machine
