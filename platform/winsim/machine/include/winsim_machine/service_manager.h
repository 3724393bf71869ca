// The service control manager of the machine. Service records live in the
// registry under HKLM\SYSTEM\CurrentControlSet\Services\<name>, so they
// survive a reboot. A service runs as its own process: the SCM asks the host
// to start the program of its image path, the program's control dispatcher
// connects back (DispatcherConnect, by the process id the kernel reports for
// its socket) and from then on receives the start and every control through
// the sink it gave, and reports its status with SetStatus.
//
// Time is the machine clock, read through the clock function; the host calls
// Tick() when NextDueMs() has come (start and control time-outs, failure
// actions, the end of the shut-down wait). The SCM is driven from the host's
// one thread; it is not thread-safe.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registry_store.h"

namespace kv::machine {

extern const char16_t kServicesKey[];  // SYSTEM\CurrentControlSet\Services

struct FailureAction {
    uint32_t type = 0;  // SC_ACTION_NONE, _RESTART, _REBOOT, _RUN_COMMAND
    uint32_t delayMs = 0;
};

struct FailureActions {
    uint32_t resetPeriodSeconds = 0;  // INFINITE: never reset the count
    std::u16string rebootMessage;
    std::u16string command;
    std::vector<FailureAction> actions;
};

// A change of the failure actions as ChangeServiceConfig2W describes it: an
// absent part stays as it is; an empty command or message removes it.
struct FailureActionsChange {
    uint32_t resetPeriodSeconds = 0;
    std::optional<std::u16string> rebootMessage;
    std::optional<std::u16string> command;
    std::optional<std::vector<FailureAction>> actions;
};

struct ServiceConfig {
    std::u16string name;
    std::u16string displayName;
    std::u16string imagePath;  // command line: program (quoted when it holds blanks) and arguments
    uint32_t serviceType = 0x10;  // SERVICE_WIN32_OWN_PROCESS
    uint32_t startType = 3;       // SERVICE_DEMAND_START
    uint32_t errorControl = 1;    // SERVICE_ERROR_NORMAL
    std::u16string account = u"LocalSystem";
    std::u16string description;
    FailureActions failure;
    // The DACL set by SetServiceObjectSecurity (the security blob of the
    // host's socket, kept as the binary value "Security"); empty: none set,
    // the default access holds.
    std::vector<uint8_t> security;
};

struct ServiceStatusInfo {
    uint32_t serviceType = 0;
    uint32_t currentState = 1;  // SERVICE_STOPPED
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};

// What the dispatcher of a service process is told.
struct ServiceCommand {
    enum Kind { kStart, kControl } kind = kStart;
    std::u16string serviceName;
    std::vector<std::u16string> arguments;  // kStart: the service name, then the start arguments
    uint32_t control = 0;                   // kControl
};

// What the SCM needs from its host.
class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // Starts the service's program as the account (LocalSystem: uid 0).
    virtual uint32_t StartServiceProcess(const ServiceConfig& config, pid_t* pid) = 0;
    // Runs a failure action's command line as LocalSystem.
    virtual uint32_t RunCommand(const std::u16string& commandLine) = 0;
    virtual void KillProcess(pid_t pid) = 0;
    virtual void RequestReboot(const std::u16string& message) = 0;
    // A line for the machine's records (a service ended unexpectedly, ...).
    virtual void Note(const std::u16string& line) { (void)line; }
};

class ServiceManager {
public:
    using Clock = std::function<uint64_t()>;  // milliseconds on the machine clock
    using StartDone = std::function<void(uint32_t error)>;
    using ControlDone = std::function<void(uint32_t error, const ServiceStatusInfo& status)>;
    using CommandSink = std::function<void(const ServiceCommand& command)>;

    static constexpr uint64_t kStartTimeoutMs = 30000;
    static constexpr uint64_t kControlTimeoutMs = 30000;
    static constexpr uint64_t kMinShutdownWaitMs = 20000;

    // `realClock` (milliseconds of real time; the host's steady clock unless
    // given) bounds the start and control waits from below: a program's start
    // and its handler's answer cost real time whatever the machine clock's
    // rate, so a wait ends only once it has lasted its length on both clocks.
    ServiceManager(RegistryStore* registry, ServiceHost* host, Clock clock, Clock realClock = {});

    // Reads the service records from the registry.
    uint32_t Load();

    // The access an account gets when it asks for `desired` on the manager or
    // on a service: administrators get everything; other accounts connect,
    // enumerate, query, interrogate and send user-defined controls.
    // ERROR_ACCESS_DENIED when `desired` asks for more.
    uint32_t GrantManagerAccess(uid_t caller, uint32_t desired, uint32_t* granted) const;
    uint32_t GrantServiceAccess(uid_t caller, uint32_t desired, uint32_t* granted) const;
    // The access an account gets when it opens the service: what the
    // service's DACL grants when one was set (ERROR_ACCESS_DENIED when it
    // refuses any right asked), else as GrantServiceAccess.
    uint32_t GrantOpenAccess(uid_t caller, const std::u16string& name, uint32_t desired,
                             uint32_t* granted) const;

    uint32_t CreateService(uint32_t managerAccess, const ServiceConfig& config);
    // ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
    uint32_t Find(const std::u16string& name, ServiceConfig* config) const;
    std::vector<std::u16string> Names() const;
    // Marks the service for deletion; its record goes once it has stopped.
    uint32_t DeleteService(uint32_t access, const std::u16string& name);
    uint32_t ChangeDescription(uint32_t access, const std::u16string& name,
                               const std::optional<std::u16string>& description);
    uint32_t ChangeFailureActions(uint32_t access, const std::u16string& name,
                                  const FailureActionsChange& change);
    // Replaces the service's DACL (a security blob with a DACL, else
    // ERROR_INVALID_PARAMETER); the handle needs WRITE_DAC.
    uint32_t SetSecurity(uid_t caller, uint32_t access, const std::u16string& name,
                         std::vector<uint8_t> dacl);
    uint32_t QueryStatus(uint32_t access, const std::u16string& name, ServiceStatusInfo* status);

    // Starts the service; `done` is called once the dispatcher has connected
    // (0), or with the failure. A failure found at once is also returned.
    uint32_t StartService(uint32_t access, const std::u16string& name,
                          const std::vector<std::u16string>& arguments, StartDone done);
    // Sends a control; `done` gets the status after the service's handler ran.
    uint32_t ControlService(uint32_t access, const std::u16string& name, uint32_t control,
                            ControlDone done);

    // --- The service process's side ---
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when `pid` is not a process the
    // SCM started for a service that waits for its dispatcher.
    uint32_t DispatcherConnect(pid_t pid, CommandSink sink);
    // From SetServiceStatus of the process `pid` for its service.
    uint32_t SetStatus(pid_t pid, const std::u16string& name, const ServiceStatusInfo& status);
    // The dispatcher ran the handler for a control sent by ControlService.
    void ControlHandled(pid_t pid, const std::u16string& name, uint32_t control);
    // The host saw a service process end.
    void ProcessExited(pid_t pid, int exitCode);

    // --- Lifecycle ---
    // Starts every automatic-start service as its account (LocalSystem).
    void StartAutoStartServices();
    // Sends SERVICE_CONTROL_SHUTDOWN to every running service that accepts it
    // and waits (on the machine clock, at least 20 s) for them to stop;
    // then ends the rest and calls `done`.
    void BeginShutdown(uint64_t waitMs, std::function<void()> done);
    bool ShuttingDown() const { return shuttingDown_; }

    void Tick();
    // The next time (machine ms) at which Tick has work, or UINT64_MAX.
    uint64_t NextDueMs() const;

private:
    struct PendingControl {
        uint32_t control = 0;
        uint64_t deadline = 0;
        uint64_t realDeadline = 0;
        ControlDone done;
    };
    struct Service {
        ServiceConfig config;
        ServiceStatusInfo status;
        pid_t pid = 0;
        bool dispatcherConnected = false;
        bool markedForDelete = false;
        bool stopReported = false;
        std::vector<std::u16string> startArguments;
        uint64_t startDeadline = 0;
        uint64_t startRealDeadline = 0;
        std::vector<StartDone> startWaiters;
        std::vector<PendingControl> controls;
        CommandSink sink;
        uint32_t failureCount = 0;
        uint64_t lastFailureMs = 0;
        bool hasFailed = false;
        uint64_t actionDue = 0;  // 0: none scheduled
        FailureAction action;
    };

    Service* Lookup(const std::u16string& name);
    const Service* Lookup(const std::u16string& name) const;
    // The service by name for a caller whose access holds `right`; fails with
    // ERROR_SERVICE_DOES_NOT_EXIST, then ERROR_ACCESS_DENIED.
    uint32_t Open(const std::u16string& name, uint32_t access, uint32_t right, Service** found);
    // As Open, for a change to the service: one marked for deletion takes none
    // (ERROR_SERVICE_MARKED_FOR_DELETE).
    uint32_t OpenForChange(const std::u16string& name, uint32_t access, uint32_t right,
                           Service** found);
    Service* ByPid(pid_t pid);
    uint32_t Persist(const Service& service);
    uint32_t LaunchProcess(Service& service, const std::vector<std::u16string>& arguments);
    void MarkStopped(Service& service, uint32_t exitCode);
    void FinishStartWaiters(Service& service, uint32_t error);
    void AnswerControls(Service& service, uint32_t error);
    void ApplyFailureAction(Service& service);
    void RemoveIfDeleted(const std::u16string& folded);
    void CheckShutdownDone();

    RegistryStore* registry_;
    ServiceHost* host_;
    Clock clock_;
    Clock realClock_;
    std::map<std::u16string, Service> services_;  // by folded name
    bool shuttingDown_ = false;
    uint64_t shutdownDeadline_ = 0;
    std::function<void()> shutdownDone_;
};

// Failure actions as kept in the "FailureActions" binary value: u32 reset
// period, u32 count, then u32 type and u32 delay per action, little-endian.
std::vector<uint8_t> EncodeFailureActions(const FailureActions& actions);
bool DecodeFailureActions(const std::vector<uint8_t>& data, FailureActions* actions);

}  // namespace kv::machine
