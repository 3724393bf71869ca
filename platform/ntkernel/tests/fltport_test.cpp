// Communication ports: default security, connection limit, messages, disconnect.
#include <ntkernel/fltuser.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The port callbacks receive no test object, so they share state through these globals.
PFLT_FILTER portFilter = nullptr;
PFLT_PORT serverPort = nullptr;
// Set when a client connects and closed again by Disconnect.
PFLT_PORT clientPort = nullptr;
int disconnects = 0;

// Accepts every connection, keeps the client port, and returns its address as the cookie that
// Disconnect later checks.
NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID* cookie) {
    clientPort = client;
    *cookie = &clientPort;
    return STATUS_SUCCESS;
}

// Runs when the user side closes its handle; after it the test expects a new client to connect to
// the one-client port.
void Disconnect(PVOID cookie) {
    EXPECT_EQ(&clientPort, cookie);
    ++disconnects;
    FltCloseClientPort(portFilter, &clientPort);
}

// Reads a 4-byte value and writes it back plus one, so 41 comes back as 42; a short or absent
// buffer gives invalid parameter, which the caller sees as E_INVALIDARG.
NTSTATUS Message(PVOID, PVOID in, ULONG inLength, PVOID out, ULONG outLength, PULONG returned) {
    if (in == nullptr || inLength < 4 || out == nullptr || outLength < 4)
        return STATUS_INVALID_PARAMETER;
    ULONG value;
    std::memcpy(&value, in, 4);
    value += 1;
    std::memcpy(out, &value, 4);
    *returned = 64;  // more than the buffer: the caller is told only what fits
    return STATUS_SUCCESS;
}

const FLT_OPERATION_REGISTRATION noOperations[] = {
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};
// FltCreateCommunicationPort needs a filter handle, so a filter is registered with an empty
// operation table.
const FLT_REGISTRATION registration = {sizeof(FLT_REGISTRATION),
                                       FLT_REGISTRATION_VERSION,
                                       0,
                                       nullptr,
                                       noOperations,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    NTSTATUS status = FltRegisterFilter(driver, &registration, &portFilter);
    if (!NT_SUCCESS(status))
        return status;
    PSECURITY_DESCRIPTOR security = nullptr;
    // With the default descriptor, a user account is refused and an administrator is admitted, as
    // DefaultDescriptorAdmitsOnlyPrivilegedCallers checks.
    status = FltBuildDefaultSecurityDescriptor(&security, FLT_PORT_ALL_ACCESS);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\TestPort");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_CASE_INSENSITIVE lets a client connect as \testport as well as \TestPort.
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, security);
    // The final 1 is the connection limit, so a second connection while the first is open fails
    // with error 1238.
    status = FltCreateCommunicationPort(portFilter, &serverPort, &attributes, nullptr, Connect,
                                        Disconnect, Message, 1);
    // The descriptor is freed whether or not the port was created, and the create status is
    // returned either way.
    FltFreeSecurityDescriptor(security);
    return status;
}

class Ports : public ::testing::Test {
protected:
    void SetUp() override {
        disconnects = 0;
        ASSERT_EQ(STATUS_SUCCESS, KvHostStartDriver(Entry, u"PortFilter", &driver_));
    }
    // Cleanup runs in the reverse of Entry's order: the server port first, then the filter, then
    // the driver.
    void TearDown() override {
        KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
        FltCloseCommunicationPort(serverPort);
        FltUnregisterFilter(portFilter);
        KvHostUnloadDriver(driver_);
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace

TEST_F(Ports, OneClientAtATimeWithMessages) {
    HANDLE first = nullptr;
    ASSERT_EQ(S_OK, FilterConnectCommunicationPort(u"\\testport", 0, nullptr, 0, nullptr, &first));
    HANDLE second = nullptr;
    EXPECT_EQ(HRESULT_FROM_WIN32(1238),  // ERROR_CONNECTION_COUNT_LIMIT
              FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &second));
    ULONG in = 41, out = 0, returned = 0;
    EXPECT_EQ(S_OK, FilterSendMessage(first, &in, 4, &out, 4, &returned));
    EXPECT_EQ(42u, out);
    // returned is 4 even though Message claims 64, because the output buffer holds only 4 bytes.
    EXPECT_EQ(4u, returned);
    // An input length of 2 fails Message's 4-byte check.
    EXPECT_EQ(E_INVALIDARG, FilterSendMessage(first, &in, 2, &out, 4, &returned));
    EXPECT_EQ(S_OK, FilterClose(first));
    // Closing the handle ran Disconnect exactly once, and the closed handle is then rejected as
    // invalid.
    EXPECT_EQ(1, disconnects);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE),
              FilterSendMessage(first, &in, 4, &out, 4, &returned));
    // Once the first client is disconnected, the single connection slot is free again.
    ASSERT_EQ(S_OK, FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &second));
    EXPECT_EQ(S_OK, FilterClose(second));
}

TEST_F(Ports, DefaultDescriptorAdmitsOnlyPrivilegedCallers) {
    HANDLE port = nullptr;
    KvHostSetThreadAccount(KvRequestorUser, 1000);
    EXPECT_EQ(E_ACCESSDENIED,
              FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port));
    KvHostSetThreadAccount(KvRequestorAdministrator, 0);
    ASSERT_EQ(S_OK, FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port));
    EXPECT_EQ(S_OK, FilterClose(port));
    // A port name that does not exist maps to ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              FilterConnectCommunicationPort(u"\\NoSuchPort", 0, nullptr, 0, nullptr, &port));
}
