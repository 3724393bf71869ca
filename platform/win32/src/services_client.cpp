// The service control manager, kept by the machine host (KV_WS_SVC_*): the
// SCM calls of programs, and the control dispatcher of a service process.
//
// SCM and service handles are the host's handle numbers (unique across the
// machine's connections), so they need no table here; they die with the
// process's connection. A service process's dispatcher connects back over the
// process's one host connection (the host knows it by its pid), waits for the
// host's commands, runs each service's ServiceMain on a thread of its own and
// every control handler on the dispatcher's thread, as Windows does, telling
// the host once a handler has returned.
#include <kv/winsim_protocol.h>
#include <kv/winsim_service_protocol.h>
#include <string.h>
#include <win32/windows.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/host_object.h"
#include "internal/security_blob.h"

namespace kvw {

namespace {

// Each SCM call encodes its arguments with WireWriter, sends them to the host and decodes a handle
// number or a status record from the reply. The dispatcher side keeps all its state in one
// Dispatcher guarded by its mutex. StartServiceCtrlDispatcherW sends the table's names to the host
// and then loops: PostWait asks for one command, the reply callback queues it, and the loop pops
// it to StartService or RunControl. RegisterHandler attaches handlers to a RunningService whose
// address is the status handle, and SetServiceStatus with SERVICE_STOPPED marks the service
// stopped; once every service is marked, the loop ends.
constexpr DWORD kErrorInvalidLevel = 124;
// One word for each SERVICE_STATUS_PROCESS field, in declaration order.
constexpr size_t kStatusFields = 9;

// The host's number travels inside the pointer value, so a null handle becomes number 0.
uint32_t HandleNumber(SC_HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

SC_HANDLE ToScHandle(uint32_t number) {
    return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(number));
}

// An SCM call that gives a handle: the host's number, or null with the last error.
SC_HANDLE HandleCall(uint32_t kind, const wire::WireWriter& w) {
    std::vector<uint8_t> reply;
    DWORD status = HostCall(kind, w.Bytes(), &reply);
    if (status != ERROR_SUCCESS) {
        return Fail(status, static_cast<SC_HANDLE>(nullptr));
    }
    wire::WireReader r(reply);
    uint32_t number = r.U32();
    // A short reply, or the number 0, is also treated as a failure.
    if (r.Failed() || number == 0) {
        return Fail(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
    }
    return ToScHandle(number);
}

// For calls whose reply carries nothing; a host status other than success becomes the last error.
BOOL StatusCall(uint32_t kind, const wire::WireWriter& w) {
    DWORD status = HostCall(kind, w.Bytes());
    return status == ERROR_SUCCESS ? TRUE : Fail(status, FALSE);
}

// Reads the host's status record; false when the answer has none.
bool ReadStatus(const std::vector<uint8_t>& reply, SERVICE_STATUS_PROCESS* out) {
    wire::WireReader r(reply);
    uint32_t v[kStatusFields];
    for (uint32_t& field : v) {
        field = r.U32();
    }
    if (r.Failed()) {
        return false;
    }
    *out = SERVICE_STATUS_PROCESS{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
    return true;
}

// The process id and the service flags, the last two fields, are dropped.
void CopyStatus(const SERVICE_STATUS_PROCESS& from, SERVICE_STATUS* to) {
    *to = SERVICE_STATUS{from.dwServiceType,
                         from.dwCurrentState,
                         from.dwControlsAccepted,
                         from.dwWin32ExitCode,
                         from.dwServiceSpecificExitCode,
                         from.dwCheckPoint,
                         from.dwWaitHint};
}

// --- The control dispatcher ---

// One service of the dispatcher's table that the host has started.
struct RunningService {
    // The name as the table spells it, which may differ in case from the host's command.
    std::u16string name;
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    // RegisterHandler sets handler, handlerEx and context; each of its two callers passes null for
    // one of the handlers.
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    // Set by SetServiceStatus on SERVICE_STOPPED and read by AllStopped.
    bool stopped = false;
    // The start's arguments as ServiceMain gets them (the service name first).
    std::vector<std::u16string> arguments;
    // Points into arguments and ends with a null; arguments must stay unchanged while the thread
    // runs.
    std::vector<LPWSTR> argv;
    // Runs ServiceMain, and is detached when the dispatcher returns.
    std::thread thread;
};

// One decoded host command. kind is KV_WS_SVC_COMMAND_START or something else that is run as a
// control; control is used only for controls and arguments only for starts.
struct Command {
    uint32_t kind = 0;
    std::u16string service;
    uint32_t control = 0;
    std::vector<std::u16string> arguments;
};

// The dispatcher of this process (one per process, as on Windows).
struct Dispatcher {
    // Guards every field below and every RunningService in services.
    std::mutex mutex;
    // Signalled when a command is queued, when a wait fails and when a service stops.
    std::condition_variable changed;
    // Allows one dispatcher for each process; it is cleared again if the connect fails.
    bool active = false;
    std::deque<Command> commands;
    // Wakes the loop, which stops once the queue is empty.
    bool waitFailed = false;
    std::map<std::u16string, std::unique_ptr<RunningService>> services;

    // The service a status handle or a name stands for (under the mutex).
    RunningService* Find(const void* handle) {
        for (auto& [name, service] : services) {
            if (service.get() == handle) {
                return service.get();
            }
        }
        return nullptr;
    }
    RunningService* FindName(const WCHAR* name) {
        for (auto& [key, service] : services) {
            if (KvWcsICmp(key.c_str(), name) == 0) {
                return service.get();
            }
        }
        return nullptr;
    }
    // This is false while no service has started, so the loop keeps waiting for the first start.
    bool AllStopped() {
        if (services.empty()) {
            return false;
        }
        for (auto& [name, service] : services) {
            if (!service->stopped) {
                return false;
            }
        }
        return true;
    }
};

Dispatcher& TheDispatcher() {
    static Dispatcher* dispatcher = new Dispatcher;  // lives as long as the process
    return *dispatcher;
}

// Asks the host for the next command; the answer lands in the queue.
bool PostWait(Dispatcher& d) {
    // Returns whether the request was sent; the callback may run after PostWait has returned. The
    // loop posts the next wait only after it has handled the current command, so at most one wait
    // is outstanding.
    return HostSend(
        KV_WS_SVC_DISPATCHER_WAIT, {},
        [&d](DWORD status, std::vector<uint8_t> payload) {
            std::lock_guard<std::mutex> lock(d.mutex);
            if (status != ERROR_SUCCESS) {
                d.waitFailed = true;
            } else {
                wire::WireReader r(payload);
                Command c;
                // The reply layout is kind, service name, control code, argument count, then the
                // arguments.
                c.kind = r.U32();
                c.service = r.Str();
                c.control = r.U32();
                uint32_t argc = r.U32();
                // Stops at the first failed read, so a bad count cannot run on past the data.
                for (uint32_t i = 0; i < argc && !r.Failed(); ++i) {
                    c.arguments.push_back(r.Str());
                }
                if (r.Failed()) {
                    d.waitFailed = true;
                } else {
                    d.commands.push_back(std::move(c));
                }
            }
            // Notifies on failure too, so the waiting loop wakes either way.
            d.changed.notify_all();
        },
        nullptr);
}

void StartService(Dispatcher& d, const SERVICE_TABLE_ENTRYW* table, Command& c) {
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    std::u16string name = c.service;
    // The table is not null here, because the dispatcher returns before its loop when it counts no
    // entries. When several names match regardless of case, the last one wins.
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName != nullptr; ++e) {
        if (KvWcsICmp(e->lpServiceName, c.service.c_str()) == 0) {
            main = e->lpServiceProc;
            name = e->lpServiceName;
        }
    }
    if (main == nullptr) {
        return;  // the host starts only the services the table named
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    auto service = std::make_unique<RunningService>();
    service->name = name;
    service->main = main;
    service->arguments = std::move(c.arguments);
    // With no arguments from the host, argv[0] becomes the service name, so ServiceMain always
    // gets at least one argument; AnsiServiceMain looks up its ANSI main by that name.
    if (service->arguments.empty()) {
        service->arguments.push_back(name);
    }
    for (std::u16string& argument : service->arguments) {
        service->argv.push_back(argument.data());
    }
    service->argv.push_back(nullptr);
    RunningService* s = service.get();
    // The entry is stored under the lock before the thread starts. A RegisterHandler call from
    // ServiceMain waits for the lock and then finds the entry.
    d.services[name] = std::move(service);
    s->thread =
        std::thread([s] { s->main(static_cast<DWORD>(s->arguments.size()), s->argv.data()); });
}

// The handlers are copied under the lock and called without it, so a handler can call
// SetServiceStatus, which takes the same lock. A control for an unknown service runs no handler
// but is still reported done.
void RunControl(Dispatcher& d, const Command& c) {
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    std::u16string name = c.service;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (RunningService* s = d.FindName(c.service.c_str())) {
            handler = s->handler;
            handlerEx = s->handlerEx;
            context = s->context;
            name = s->name;
        }
    }
    if (handlerEx != nullptr) {
        // The Ex handler is preferred and gets event type 0 and no event data.
        handlerEx(c.control, 0, nullptr, context);
    } else if (handler != nullptr) {
        handler(c.control);
    }
    wire::WireWriter w;
    w.Str(name);
    w.U32(c.control);
    // The host is told only after the handler has returned; the result of this call is ignored.
    HostCall(KV_WS_SVC_CONTROL_DONE, w.Bytes());
}

// Fails unless StartService has already made the service, and replaces any handlers registered
// earlier. The returned handle is the RunningService address that SetServiceStatus looks up.
SERVICE_STATUS_HANDLE RegisterHandler(LPCWSTR name, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, LPVOID context) {
    if (name == nullptr || (handler == nullptr && handlerEx == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
    }
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    RunningService* s = d.FindName(name);
    if (s == nullptr) {
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
    }
    s->handler = handler;
    s->handlerEx = handlerEx;
    s->context = context;
    return static_cast<SERVICE_STATUS_HANDLE>(s);
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

// The machine and database names are ignored; only the access is sent.
SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD access) {
    wire::WireWriter w;
    w.U32(access);
    return HandleCall(KV_WS_SVC_OPEN_MANAGER, w);
}

// The load-order group, dependencies and password are not sent to the host.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCWSTR binaryPathName, LPCWSTR, LPDWORD tagId, LPCWSTR,
                         LPCWSTR serviceStartName, LPCWSTR) {
    if (serviceName == nullptr || serviceName[0] == 0) {
        return Fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
    }
    if (binaryPathName == nullptr || binaryPathName[0] == 0) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<SC_HANDLE>(nullptr));
    }
    if (tagId != nullptr) {
        *tagId = 0;  // no load-order groups here
    }
    wire::WireWriter w;
    w.U32(HandleNumber(manager));
    PutText(w, serviceName);
    // A null display name defaults to the service name.
    PutText(w, displayName != nullptr ? displayName : serviceName);
    w.U32(access);
    w.U32(serviceType);
    w.U32(startType);
    w.U32(errorControl);
    PutText(w, binaryPathName);
    PutText(w, serviceStartName);
    return HandleCall(KV_WS_SVC_CREATE, w);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD access) {
    if (serviceName == nullptr) {
        return Fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
    }
    wire::WireWriter w;
    w.U32(HandleNumber(manager));
    PutText(w, serviceName);
    w.U32(access);
    return HandleCall(KV_WS_SVC_OPEN, w);
}

BOOL DeleteService(SC_HANDLE service) {
    wire::WireWriter w;
    w.U32(HandleNumber(service));
    return StatusCall(KV_WS_SVC_DELETE, w);
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    if (argc > 0 && argv == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    wire::WireWriter w;
    w.U32(HandleNumber(service));
    w.U32(argc);
    for (DWORD i = 0; i < argc; ++i) {
        PutText(w, argv[i]);
    }
    return StatusCall(KV_WS_SVC_START, w);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    wire::WireWriter w;
    w.U32(HandleNumber(service));
    w.U32(control);
    std::vector<uint8_t> reply;
    DWORD error = HostCall(KV_WS_SVC_CONTROL, w.Bytes(), &reply);
    // The host sends the service's status with most failures too.
    SERVICE_STATUS_PROCESS current;
    // When the reply has no status record, *status is left unchanged.
    if (ReadStatus(reply, &current)) {
        CopyStatus(current, status);
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD size,
                          LPDWORD needed) {
    if (infoLevel != SC_STATUS_PROCESS_INFO) {
        return Fail(kErrorInvalidLevel, FALSE);
    }
    // *needed is set before the size check, so a caller with too small a buffer learns the size it
    // needs.
    if (needed != nullptr) {
        *needed = sizeof(SERVICE_STATUS_PROCESS);
    }
    if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    wire::WireWriter w;
    w.U32(HandleNumber(service));
    std::vector<uint8_t> reply;
    DWORD error = HostCall(KV_WS_SVC_QUERY_STATUS, w.Bytes(), &reply);
    if (error != ERROR_SUCCESS) {
        return Fail(error, FALSE);
    }
    SERVICE_STATUS_PROCESS current;
    if (!ReadStatus(reply, &current)) {
        return Fail(ERROR_INVALID_DATA, FALSE);
    }
    // Copied with memcpy because the buffer is a byte pointer.
    memcpy(buffer, &current, sizeof current);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    SERVICE_STATUS_PROCESS current;
    DWORD needed = 0;
    // QueryServiceStatus goes through the Ex call with a local record, then drops its last two
    // fields.
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&current),
                              sizeof current, &needed)) {
        return FALSE;
    }
    CopyStatus(current, status);
    return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    if (info == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    wire::WireWriter w;
    w.U32(HandleNumber(service));
    w.U32(infoLevel);
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(info);
        // A presence flag comes before each text, so the host can tell a null text from an empty
        // one.
        w.U32(d->lpDescription != nullptr ? 1 : 0);
        PutText(w, d->lpDescription);
    } else if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto* f = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
        if (f->cActions > 0 && f->lpsaActions == nullptr) {
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        }
        w.U32(f->dwResetPeriod);
        w.U32(f->lpRebootMsg != nullptr ? 1 : 0);
        PutText(w, f->lpRebootMsg);
        w.U32(f->lpCommand != nullptr ? 1 : 0);
        PutText(w, f->lpCommand);
        // No action array leaves the actions as they are.
        w.U32(f->lpsaActions != nullptr ? 1 : 0);
        w.U32(f->lpsaActions != nullptr ? f->cActions : 0);
        for (DWORD i = 0; f->lpsaActions != nullptr && i < f->cActions; ++i) {
            w.U32(static_cast<uint32_t>(f->lpsaActions[i].Type));
            w.U32(f->lpsaActions[i].Delay);
        }
    } else {
        return Fail(kErrorInvalidLevel, FALSE);
    }
    return StatusCall(KV_WS_SVC_CHANGE_CONFIG2, w);
}

BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION which,
                              PSECURITY_DESCRIPTOR descriptor) {
    if (descriptor == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The descriptor is wrapped in attributes so that SecurityBlobOf checks its magic; an empty
    // blob is refused too.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    std::vector<uint8_t> blob;
    if (!SecurityBlobOf(&attributes, blob) || blob.empty()) {
        return Fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    wire::WireWriter w;
    w.U32(HandleNumber(service));
    w.U32(which);
    w.Raw(blob.data(), blob.size());
    return StatusCall(KV_WS_SVC_SET_SECURITY, w);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // A null handle is refused here; the host judges every other handle.
    if (handle == nullptr) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    wire::WireWriter w;
    w.U32(HandleNumber(handle));
    return StatusCall(KV_WS_SVC_CLOSE, w);
}

// Blocks until every started service has reported stopped or a wait fails, and fails at once if
// the dispatcher is already active.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.active) {
            return Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
        }
        d.active = true;
    }
    wire::WireWriter w;
    uint32_t count = 0;
    // Counts the entries before the first null name; a null table counts as none.
    for (const SERVICE_TABLE_ENTRYW* e = table; e != nullptr && e->lpServiceName != nullptr; ++e) {
        ++count;
    }
    w.U32(count);
    for (uint32_t i = 0; i < count; ++i) {
        PutText(w, table[i].lpServiceName);
    }
    DWORD status = HostCall(KV_WS_SVC_DISPATCHER_CONNECT, w.Bytes());
    if (status != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.active = false;
        // Without a machine host there is no SCM that started this process.
        return Fail(status == ERROR_NOT_READY ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : status,
                    FALSE);
    }
    // This is checked only after the connect, so the host has already received an empty list when
    // this fails.
    if (count == 0) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.active = false;
        return Fail(ERROR_INVALID_PARAMETER, FALSE);  // a service process with no services
    }
    // Commands until every started service has reported SERVICE_STOPPED.
    bool ok = PostWait(d);
    while (ok) {
        Command command;
        {
            std::unique_lock<std::mutex> lock(d.mutex);
            d.changed.wait(lock,
                           [&] { return !d.commands.empty() || d.waitFailed || d.AllStopped(); });
            // An empty queue here means either a failed wait or that every service has stopped;
            // commands already queued are handled first.
            if (d.commands.empty()) {
                break;
            }
            command = std::move(d.commands.front());
            d.commands.pop_front();
        }
        if (command.kind == KV_WS_SVC_COMMAND_START) {
            StartService(d, table, command);
        } else {
            RunControl(d, command);
        }
        // The next wait is posted only after this command's handler returns, so controls run one
        // at a time.
        ok = PostWait(d);
    }
    // The service threads that have returned are joined; one still running
    // after its service stopped is left to end with the process.
    std::lock_guard<std::mutex> lock(d.mutex);
    bool stopped = d.AllStopped();
    for (auto& [name, service] : d.services) {
        if (service->thread.joinable()) {
            service->thread.detach();
        }
    }
    // Returns TRUE only when every service has reported stopped; otherwise a failed wait gives
    // ERROR_NOT_READY.
    return stopped ? TRUE : Fail(ERROR_NOT_READY, FALSE);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
    return RegisterHandler(serviceName, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
    return RegisterHandler(serviceName, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    Dispatcher& d = TheDispatcher();
    std::u16string name;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // The lock is released before the host call, so other threads are not held up during the
        // round trip.
        RunningService* s = d.Find(handle);
        if (s == nullptr) {
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        }
        name = s->name;
    }
    wire::WireWriter w;
    w.Str(name);
    for (DWORD v : {status->dwServiceType, status->dwCurrentState, status->dwControlsAccepted,
                    status->dwWin32ExitCode, status->dwServiceSpecificExitCode,
                    status->dwCheckPoint, status->dwWaitHint}) {
        w.U32(v);
    }
    DWORD error = HostCall(KV_WS_SVC_SET_STATUS, w.Bytes());
    if (error != ERROR_SUCCESS) {
        return Fail(error, FALSE);
    }
    // The service is marked stopped only after the host has accepted the status. It is looked up
    // again because the lock was released in between, and the notify wakes the dispatcher loop to
    // check AllStopped.
    if (status->dwCurrentState == SERVICE_STOPPED) {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (RunningService* s = d.Find(handle)) {
            s->stopped = true;
        }
        d.changed.notify_all();
    }
    return TRUE;
}

}  // extern "C"
