// Filter Manager communication ports: a named server port per filter, client
// connections checked against the port's security descriptor and connection
// limit, messages handed to the filter's message callback on the sender's thread.
#include "internal.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A security descriptor built by FltBuildDefaultSecurityDescriptor.
struct PortSecurity {
    // Checked by FltCreateCommunicationPort; any other non-null descriptor is rejected as an
    // invalid parameter.
    ULONG magic;
    bool privilegedOnly;
};
constexpr ULONG kSecurityMagic = 0x53444553;  // "SEDS"

}  // namespace

// One struct serves both server ports and client connections; isServer marks the server ones.
struct _FLT_PORT {
    // Server port fields.
    bool isServer = false;
    PFLT_FILTER filter = nullptr;
    std::u16string name;
    bool privilegedOnly = true;
    PVOID serverCookie = nullptr;
    PFLT_CONNECT_NOTIFY connect = nullptr;
    PFLT_DISCONNECT_NOTIFY disconnect = nullptr;
    PFLT_MESSAGE_NOTIFY message = nullptr;
    LONG maxConnections = 1;
    // Raised when a connect is accepted for checking. Lowered when the connect callback fails or
    // the client closes.
    LONG connections = 0;
    // Set by FltCloseCommunicationPort. The port is then freed by whichever close leaves
    // connections at zero.
    bool closed = false;
    // Client connection fields.
    _FLT_PORT* server = nullptr;
    // Cookie the connect callback returned. It is passed to the message and disconnect callbacks.
    PVOID connectionCookie = nullptr;
    // A connection is freed only once both the host and the filter have closed it and no message
    // is being served.
    bool userClosed = false;
    bool kernelClosed = false;
    int messagesInFlight = 0;  // the connection outlives a close while a message is served
};

namespace {

// Never held while a filter callback runs.
std::mutex portLock;
std::vector<PFLT_PORT> serverPorts;
// Connections handed to the host. A handle not in this set is rejected, including one that was
// already closed.
std::set<PFLT_PORT> openHandles;

// Converts an NTSTATUS to an HRESULT through its Win32 error code.
HRESULT FromStatus(NTSTATUS status) {
    if (NT_SUCCESS(status))
        return S_OK;
    return HRESULT_FROM_WIN32(RtlNtStatusToDosError(status));
}

// Callers hold portLock.
void ReleaseIfUnused(PFLT_PORT connection) {
    if (connection->userClosed && connection->kernelClosed && connection->messagesInFlight == 0)
        delete connection;
}

}  // namespace

KV_BEGIN_C

NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* securityDescriptor, ACCESS_MASK) {
    auto* security = static_cast<PortSecurity*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PortSecurity), KV_POOL_TAG('F', 'l', 't', 'S')));
    if (security == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    security->magic = kSecurityMagic;
    security->privilegedOnly = true;
    *securityDescriptor = security;
    return STATUS_SUCCESS;
}

void FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor) {
    ExFreePoolWithTag(securityDescriptor, KV_POOL_TAG('F', 'l', 't', 'S'));
}

NTSTATUS FltCreateCommunicationPort(PFLT_FILTER filter, PFLT_PORT* serverPort,
                                    POBJECT_ATTRIBUTES objectAttributes, PVOID serverPortCookie,
                                    PFLT_CONNECT_NOTIFY connectNotifyCallback,
                                    PFLT_DISCONNECT_NOTIFY disconnectNotifyCallback,
                                    PFLT_MESSAGE_NOTIFY messageNotifyCallback,
                                    LONG maxConnections) {
    *serverPort = nullptr;
    if (filter == nullptr || objectAttributes == nullptr ||
        objectAttributes->ObjectName == nullptr || connectNotifyCallback == nullptr ||
        maxConnections <= 0)
        return STATUS_INVALID_PARAMETER;
    PUNICODE_STRING name = objectAttributes->ObjectName;
    // Length is in bytes, so 20 bytes give 10 characters. No terminator is needed.
    std::u16string portName(name->Buffer, name->Length / sizeof(WCHAR));
    auto* security = static_cast<PortSecurity*>(objectAttributes->SecurityDescriptor);
    if (security != nullptr && security->magic != kSecurityMagic)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(portLock);
    // Names are compared without case, so "\\Port" and "\\PORT" collide.
    for (PFLT_PORT existing : serverPorts)
        if (kvnt::EqualsIgnoreCase(existing->name, portName))
            return STATUS_OBJECT_NAME_COLLISION;
    auto* port = new _FLT_PORT();
    port->isServer = true;
    port->filter = filter;
    port->name = portName;
    // Without a descriptor, the port object gets the default one: privileged callers only.
    port->privilegedOnly = security == nullptr || security->privilegedOnly;
    port->serverCookie = serverPortCookie;
    port->connect = connectNotifyCallback;
    port->disconnect = disconnectNotifyCallback;
    port->message = messageNotifyCallback;
    port->maxConnections = maxConnections;
    serverPorts.push_back(port);
    *serverPort = port;
    return STATUS_SUCCESS;
}

// The port is unlisted first so no new client can find it. Live connections still point to it, so
// it is freed only when none remain. A null port is ignored.
void FltCloseCommunicationPort(PFLT_PORT serverPort) {
    if (serverPort == nullptr)
        return;
    std::lock_guard<std::mutex> guard(portLock);
    serverPorts.erase(std::remove(serverPorts.begin(), serverPorts.end(), serverPort),
                      serverPorts.end());
    serverPort->closed = true;
    if (serverPort->connections == 0)
        delete serverPort;
}

// The filter's side of a close. The host handle stays valid until KvHostFilterClosePort, but sends
// now fail with STATUS_PORT_DISCONNECTED. The caller's pointer is nulled.
void FltCloseClientPort(PFLT_FILTER, PFLT_PORT* clientPort) {
    if (clientPort == nullptr || *clientPort == nullptr)
        return;
    PFLT_PORT connection = *clientPort;
    *clientPort = nullptr;
    std::lock_guard<std::mutex> guard(portLock);
    connection->kernelClosed = true;
    ReleaseIfUnused(connection);
}

// Checks run in order: name, privilege, then connection limit. The slot is reserved before the
// connect callback, so concurrent connects cannot exceed maxConnections.
HRESULT KvHostFilterConnectCommunicationPort(PCWSTR portName, ULONG, const void* context,
                                             USHORT sizeOfContext, KV_REQUESTOR_ACCOUNT account,
                                             HANDLE* port) {
    if (port == nullptr || portName == nullptr)
        return E_INVALIDARG;
    *port = INVALID_HANDLE_VALUE;
    PFLT_PORT server = nullptr;
    auto* connection = new _FLT_PORT();
    {
        std::lock_guard<std::mutex> guard(portLock);
        for (PFLT_PORT candidate : serverPorts)
            if (kvnt::EqualsIgnoreCase(candidate->name, portName))
                server = candidate;
        if (server == nullptr) {
            delete connection;
            return FromStatus(STATUS_OBJECT_NAME_NOT_FOUND);
        }
        const bool privileged =
            account == KvRequestorLocalSystem || account == KvRequestorAdministrator;
        if (server->privilegedOnly && !privileged) {
            delete connection;
            return FromStatus(STATUS_ACCESS_DENIED);
        }
        if (server->connections >= server->maxConnections) {
            delete connection;
            return FromStatus(STATUS_CONNECTION_COUNT_LIMIT);
        }
        server->connections++;
        connection->server = server;
    }
    PVOID cookie = nullptr;
    // The connect callback runs without portLock, and the connection itself serves as the client
    // port.
    NTSTATUS status = server->connect(connection, server->serverCookie, const_cast<void*>(context),
                                      sizeOfContext, &cookie);
    std::lock_guard<std::mutex> guard(portLock);
    // A rejected connection gives back its reserved slot.
    if (!NT_SUCCESS(status)) {
        server->connections--;
        delete connection;
        return FromStatus(status);
    }
    connection->connectionCookie = cookie;
    openHandles.insert(connection);
    *port = connection;
    return S_OK;
}

// The handle is checked under the lock. messagesInFlight is raised so a close during the callback
// cannot free the connection.
HRESULT KvHostFilterSendMessage(HANDLE port, PVOID inBuffer, ULONG inBufferSize, PVOID outBuffer,
                                ULONG outBufferSize, ULONG* bytesReturned) {
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    auto* connection = static_cast<PFLT_PORT>(port);
    PFLT_MESSAGE_NOTIFY message = nullptr;
    {
        std::lock_guard<std::mutex> guard(portLock);
        if (openHandles.count(connection) == 0)
            return FromStatus(STATUS_INVALID_HANDLE);
        if (connection->kernelClosed)
            return FromStatus(STATUS_PORT_DISCONNECTED);
        message = connection->server->message;
        if (message == nullptr)
            return FromStatus(STATUS_NOT_SUPPORTED);
        connection->messagesInFlight++;
    }
    ULONG returned = 0;
    NTSTATUS status = message(connection->connectionCookie, inBuffer, inBufferSize, outBuffer,
                              outBufferSize, &returned);
    {
        std::lock_guard<std::mutex> guard(portLock);
        connection->messagesInFlight--;
        // Frees the connection here if both sides closed while the message was being served.
        ReleaseIfUnused(connection);
    }
    if (!NT_SUCCESS(status))
        return FromStatus(status);
    if (bytesReturned != nullptr)
        *bytesReturned = returned > outBufferSize ? outBufferSize : returned;
    return S_OK;
}

// Erasing from openHandles first makes a second close fail with STATUS_INVALID_HANDLE. The
// disconnect callback runs without the lock.
HRESULT KvHostFilterClosePort(HANDLE port) {
    auto* connection = static_cast<PFLT_PORT>(port);
    PFLT_DISCONNECT_NOTIFY disconnect = nullptr;
    {
        std::lock_guard<std::mutex> guard(portLock);
        if (openHandles.erase(connection) == 0)
            return FromStatus(STATUS_INVALID_HANDLE);
        disconnect = connection->server->disconnect;
    }
    if (disconnect != nullptr)
        disconnect(connection->connectionCookie);
    std::lock_guard<std::mutex> guard(portLock);
    PFLT_PORT server = connection->server;
    server->connections--;
    connection->userClosed = true;
    ReleaseIfUnused(connection);
    // The last connection of a port the filter already closed frees that port.
    if (server->closed && server->connections == 0)
        delete server;
    return S_OK;
}

KV_END_C
