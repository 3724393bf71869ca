/*
 * Turns the service-manager requests of connected clients into calls on a ServiceManager, and
 * sends each result back through a sender callback. Each client has an entry in clients_, created
 * by Connect and removed by Disconnect, which holds its uid and pid, its open handles, and its
 * dispatcher state. Handle reads a payload with FieldReader, checks the handle it names, and
 * answers once with an error code plus a FieldWriter payload. Starts, controls and dispatcher
 * waits can be answered later from callbacks, and each callback first checks that the client is
 * still in clients_.
 */
#include <winsim_machine/service_requests.h>

#include <kv/win_errors.h>
#include <kv/winsim_service_protocol.h>
#include <win32/service.h>

#include "wire_fields.h"

namespace kv::machine {

// Every reply goes out through send_ as client id, request kind, request id, error code and
// payload.
ServiceRequests::ServiceRequests(ServiceManager* scm, Sender send)
    : scm_(scm), send_(std::move(send)) {}

// operator[] creates the entry on first connect; connecting the same id again only overwrites uid
// and pid, and keeps its handles and dispatcher state.
void ServiceRequests::Connect(uint64_t client, uid_t uid, pid_t pid) {
    Client& c = clients_[client];
    c.uid = uid;
    c.pid = pid;
}

// Removing the entry is what stops late callbacks from replying, because each one looks the client
// up again before sending.
void ServiceRequests::Disconnect(uint64_t client) {
    clients_.erase(client);
}

// Handle values come from one counter shared by all clients, stepping by 4 and wrapping to 0x1000
// once they reach 0x7FFFFFF0. For example, after 0x7FFFFFF0 is issued the next handle is 0x1000.
// The entry itself is stored only in the calling client's map.
uint32_t ServiceRequests::NewHandle(Client& client, HandleEntry entry) {
    uint32_t handle = nextHandle_;
    nextHandle_ = nextHandle_ >= 0x7FFFFFF0u ? 0x1000 : nextHandle_ + 4;
    client.handles[handle] = std::move(entry);
    return handle;
}

// Used both for replies sent straight away and for replies from control callbacks, so it must
// tolerate a client that has already disconnected.
void ServiceRequests::AnswerStatus(uint64_t client, uint32_t kind, uint32_t request, uint32_t error,
                                   const ServiceStatusInfo& s) {
    if (clients_.count(client) == 0) {
        return;  // the caller went away while its request waited
    }
    // Nine 32-bit fields in a fixed order; the client decodes them by position.
    FieldWriter w;
    for (uint32_t v :
         {s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
          s.serviceSpecificExitCode, s.checkPoint, s.waitHint, s.processId, s.serviceFlags}) {
        w.U32(v);
    }
    send_(client, kind, request, error, std::move(w.Bytes()));
}

// Sends at most one queued command, and only while a DISPATCHER_WAIT is outstanding. Clearing
// waiting means the next command stays queued until the dispatcher asks again.
void ServiceRequests::DeliverCommands(uint64_t clientId) {
    auto found = clients_.find(clientId);
    if (found == clients_.end()) {
        return;
    }
    Client& c = found->second;
    if (!c.waiting || c.commands.empty()) {
        return;
    }
    ServiceCommand command = std::move(c.commands.front());
    c.commands.pop_front();
    c.waiting = false;
    FieldWriter w;
    // Wire layout: command kind, service name, control code, argument count, then each argument
    // string.
    w.U32(command.kind == ServiceCommand::kStart ? KV_WS_SVC_COMMAND_START
                                                 : KV_WS_SVC_COMMAND_CONTROL);
    w.Str(command.serviceName);
    w.U32(command.control);
    w.U32(static_cast<uint32_t>(command.arguments.size()));
    for (const std::u16string& argument : command.arguments) {
        w.Str(argument);
    }
    // The reply reuses the request id saved by the pending DISPATCHER_WAIT, not the id of any
    // current request.
    send_(clientId, KV_WS_SVC_DISPATCHER_WAIT, c.waitRequest, ERROR_SUCCESS, std::move(w.Bytes()));
}

void ServiceRequests::Handle(uint64_t clientId, uint32_t kind, uint32_t request,
                             const std::vector<uint8_t>& payload) {
    auto found = clients_.find(clientId);
    if (found == clients_.end()) {
        return;
    }
    Client& c = found->second;
    FieldReader r(payload);
    FieldWriter w;
    // Only a successful reply carries what was written to w; every error reply has an empty
    // payload.
    auto answer = [&](uint32_t status) {
        send_(clientId, kind, request, status,
              status == ERROR_SUCCESS ? std::move(w.Bytes()) : std::vector<uint8_t>{});
    };
    // A handle is either a manager handle or a service handle. Passing one kind where the other is
    // needed gives null, which the cases turn into ERROR_INVALID_HANDLE.
    auto serviceHandle = [&](uint32_t handle) -> HandleEntry* {
        auto it = c.handles.find(handle);
        return it == c.handles.end() || it->second.manager ? nullptr : &it->second;
    };
    auto managerHandle = [&](uint32_t handle) -> HandleEntry* {
        auto it = c.handles.find(handle);
        return it == c.handles.end() || !it->second.manager ? nullptr : &it->second;
    };

    switch (kind) {
        case KV_WS_SVC_OPEN_MANAGER: {
            uint32_t desired = r.U32();
            uint32_t granted = 0;
            // A payload too short for the access mask fails as ERROR_INVALID_PARAMETER before any
            // access check runs.
            uint32_t error = r.Failed() ? ERROR_INVALID_PARAMETER
                                        : scm_->GrantManagerAccess(c.uid, desired, &granted);
            if (error == ERROR_SUCCESS) {
                w.U32(NewHandle(c, {true, u"", granted}));
            }
            answer(error);
            return;
        }
        case KV_WS_SVC_CREATE: {
            uint32_t manager = r.U32();
            ServiceConfig config;
            config.name = r.Str();
            config.displayName = r.Str();
            uint32_t desired = r.U32();
            config.serviceType = r.U32();
            config.startType = r.U32();
            config.errorControl = r.U32();
            config.imagePath = r.Str();
            config.account = r.Str();
            // All fields are read before anything is checked, so a malformed payload reports
            // ERROR_INVALID_PARAMETER even when the handle is also bad.
            HandleEntry* m = managerHandle(manager);
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            if (m == nullptr) {
                answer(ERROR_INVALID_HANDLE);
                return;
            }
            uint32_t granted = 0;
            // The new handle's rights come from the caller's service access, while CreateService
            // is checked against the rights held on the manager handle.
            uint32_t error = scm_->GrantServiceAccess(c.uid, desired, &granted);
            if (error == ERROR_SUCCESS) {
                error = scm_->CreateService(m->granted, config);
            }
            if (error == ERROR_SUCCESS) {
                w.U32(NewHandle(c, {false, config.name, granted}));
            }
            answer(error);
            return;
        }
        case KV_WS_SVC_OPEN: {
            uint32_t manager = r.U32();
            std::u16string name = r.Str();
            uint32_t desired = r.U32();
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            if (managerHandle(manager) == nullptr) {
                answer(ERROR_INVALID_HANDLE);
                return;
            }
            ServiceConfig config;
            uint32_t granted = 0;
            // A missing service is reported before access is checked. The handle stores the name
            // returned by Find.
            uint32_t error = scm_->Find(name, &config);
            if (error == ERROR_SUCCESS) {
                error = scm_->GrantOpenAccess(c.uid, name, desired, &granted);
            }
            if (error == ERROR_SUCCESS) {
                w.U32(NewHandle(c, {false, config.name, granted}));
            }
            answer(error);
            return;
        }
        case KV_WS_SVC_DELETE: {
            HandleEntry* h = serviceHandle(r.U32());
            answer(h == nullptr ? ERROR_INVALID_HANDLE
                                : scm_->DeleteService(h->granted, h->service));
            return;
        }
        case KV_WS_SVC_START: {
            HandleEntry* h = serviceHandle(r.U32());
            uint32_t argc = r.U32();
            std::vector<std::u16string> arguments;
            // Stops reading once the reader fails, so a huge argc on a short payload does not loop
            // through the whole count.
            for (uint32_t i = 0; i < argc && !r.Failed(); ++i) {
                arguments.push_back(r.Str());
            }
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            if (h == nullptr) {
                answer(ERROR_INVALID_HANDLE);
                return;
            }
            uint32_t error = scm_->StartService(h->granted, h->service, arguments,
                                                [this, clientId, kind, request](uint32_t e) {
                                                    if (clients_.count(clientId) != 0) {
                                                        send_(clientId, kind, request, e, {});
                                                    }
                                                });
            // ERROR_IO_PENDING means the callback above will send the reply later, with an empty
            // payload; any other result is answered now.
            if (error != ERROR_IO_PENDING) {
                answer(error);
            }
            return;
        }
        case KV_WS_SVC_CONTROL: {
            HandleEntry* h = serviceHandle(r.U32());
            uint32_t control = r.U32();
            if (r.Failed() || h == nullptr) {
                answer(r.Failed() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
                return;
            }
            uint32_t error = scm_->ControlService(
                h->granted, h->service, control,
                [this, clientId, kind, request](uint32_t e, const ServiceStatusInfo& status) {
                    AnswerStatus(clientId, kind, request, e, status);
                });
            // An immediate result still carries a status. The status is queried with
            // SERVICE_QUERY_STATUS rather than the handle's rights, and the query's own result is
            // ignored, so the reply keeps the control error.
            if (error != ERROR_IO_PENDING) {
                ServiceStatusInfo status;
                scm_->QueryStatus(SERVICE_QUERY_STATUS, h->service, &status);
                AnswerStatus(clientId, kind, request, error, status);
            }
            return;
        }
        case KV_WS_SVC_QUERY_STATUS: {
            HandleEntry* h = serviceHandle(r.U32());
            if (h == nullptr) {
                answer(ERROR_INVALID_HANDLE);
                return;
            }
            ServiceStatusInfo status;
            uint32_t error = scm_->QueryStatus(h->granted, h->service, &status);
            if (error != ERROR_SUCCESS) {
                answer(error);
                return;
            }
            AnswerStatus(clientId, kind, request, ERROR_SUCCESS, status);
            return;
        }
        case KV_WS_SVC_CHANGE_CONFIG2: {
            HandleEntry* h = serviceHandle(r.U32());
            uint32_t level = r.U32();
            // Any level other than description or failure actions is answered with
            // ERROR_INVALID_PARAMETER.
            uint32_t error = ERROR_INVALID_PARAMETER;
            if (level == SERVICE_CONFIG_DESCRIPTION) {
                // The text is always on the wire. The flag decides between setting it (even to
                // empty) and passing nullopt.
                bool present = r.U32() != 0;
                std::u16string text = r.Str();
                if (!r.Failed() && h != nullptr) {
                    error = scm_->ChangeDescription(
                        h->granted, h->service,
                        present ? std::optional<std::u16string>(text) : std::nullopt);
                }
            } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
                FailureActionsChange change;
                change.resetPeriodSeconds = r.U32();
                // Each optional part is sent as a flag followed by a value that is always present;
                // a value whose flag is zero is read and then dropped.
                bool hasReboot = r.U32() != 0;
                std::u16string reboot = r.Str();
                bool hasCommand = r.U32() != 0;
                std::u16string command = r.Str();
                bool hasActions = r.U32() != 0;
                uint32_t count = r.U32();
                std::vector<FailureAction> actions;
                // Reads at most 1024 actions; a larger count is then rejected as a whole below,
                // not truncated.
                for (uint32_t i = 0; i < count && !r.Failed() && i < 1024; ++i) {
                    FailureAction action;
                    action.type = r.U32();
                    action.delayMs = r.U32();
                    actions.push_back(action);
                }
                if (hasReboot) {
                    change.rebootMessage = reboot;
                }
                if (hasCommand) {
                    change.command = command;
                }
                if (hasActions) {
                    change.actions = actions;
                }
                if (!r.Failed() && count <= 1024 && h != nullptr) {
                    error = scm_->ChangeFailureActions(h->granted, h->service, change);
                }
            }
            // A bad handle overrides the error only when parsing succeeded, so malformed input
            // reports ERROR_INVALID_PARAMETER first.
            if (h == nullptr && !r.Failed()) {
                error = ERROR_INVALID_HANDLE;
            }
            answer(error);
            return;
        }
        case KV_WS_SVC_SET_SECURITY: {
            HandleEntry* h = serviceHandle(r.U32());
            uint32_t which = r.U32();
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            if (h == nullptr) {
                answer(ERROR_INVALID_HANDLE);
                return;
            }
            // Requests that do not include the DACL succeed without calling the manager.
            if ((which & DACL_SECURITY_INFORMATION) == 0) {
                answer(ERROR_SUCCESS);  // only the DACL is kept; the rest is ignored
                return;
            }
            // The DACL is the raw bytes after the first eight, that is, after the handle and the
            // information mask.
            std::vector<uint8_t> dacl(payload.begin() + 8, payload.end());
            answer(scm_->SetSecurity(c.uid, h->granted, h->service, std::move(dacl)));
            return;
        }
        case KV_WS_SVC_CLOSE:
            // Closes either kind of handle; an unknown or already closed value gives
            // ERROR_INVALID_HANDLE.
            answer(c.handles.erase(r.U32()) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
            return;
        case KV_WS_SVC_DISPATCHER_CONNECT: {
            // Each client may register as a dispatcher only once.
            if (c.dispatcher) {
                answer(ERROR_SERVICE_ALREADY_RUNNING);
                return;
            }
            uint64_t id = clientId;
            // Commands from the manager are queued on the client and sent as soon as a wait is
            // pending. The lookup by id drops commands for a client that has disconnected.
            uint32_t error = scm_->DispatcherConnect(c.pid, [this, id](const ServiceCommand& cmd) {
                auto it = clients_.find(id);
                if (it != clients_.end()) {
                    it->second.commands.push_back(cmd);
                    DeliverCommands(id);
                }
            });
            if (error == ERROR_SUCCESS) {
                clients_[clientId].dispatcher = true;
            }
            answer(error);
            return;
        }
        case KV_WS_SVC_DISPATCHER_WAIT:
            // Only one wait may be outstanding. There is no immediate reply: DeliverCommands
            // answers when a command is available, possibly right away.
            if (!c.dispatcher || c.waiting) {
                answer(ERROR_INVALID_FUNCTION);
                return;
            }
            c.waiting = true;
            c.waitRequest = request;
            DeliverCommands(clientId);
            return;
        case KV_WS_SVC_SET_STATUS: {
            // Only seven status fields are read; processId and serviceFlags are not taken from the
            // client.
            std::u16string name = r.Str();
            ServiceStatusInfo status;
            status.serviceType = r.U32();
            status.currentState = r.U32();
            status.controlsAccepted = r.U32();
            status.win32ExitCode = r.U32();
            status.serviceSpecificExitCode = r.U32();
            status.checkPoint = r.U32();
            status.waitHint = r.U32();
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            // The manager is told the dispatcher's pid together with the service name, and only
            // clients registered as dispatchers may report status.
            answer(c.dispatcher ? scm_->SetStatus(c.pid, name, status) : ERROR_INVALID_HANDLE);
            return;
        }
        case KV_WS_SVC_CONTROL_DONE: {
            std::u16string name = r.Str();
            uint32_t control = r.U32();
            if (r.Failed() || !c.dispatcher) {
                answer(r.Failed() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
                return;
            }
            // Reports that the dispatcher has finished a control for the named service, identified
            // by the client's pid.
            scm_->ControlHandled(c.pid, name, control);
            answer(ERROR_SUCCESS);
            return;
        }
        default:
            answer(ERROR_INVALID_FUNCTION);
            return;
    }
}

}  // namespace kv::machine
