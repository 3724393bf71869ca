/*
 * Drives ServiceRequests end to end with a fake service host and a sink lambda that stores every
 * answer. Each Send passes a serialized request to Handle and returns only the answers that call
 * produced, so an empty result means the request is being held. SetUp connects four clients. The
 * installer and the service process use uid 0 and the user uses uid 1000. The test creates and
 * configures a service, starts it, completes the start through the dispatcher of the process the
 * host launched, sends a user-defined control and its completion, and then checks handle ownership
 * and truncated payloads.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <kv/winsim_service_protocol.h>
#include <win32/service.h>
#include <winsim_machine/service_requests.h>

#include "../src/wire_fields.h"
#include "machine_folder.h"
#include "service_install_requests.h"

namespace kv::machine {
namespace {

// Reports every started process as pid 500, which is the pid kServiceProcess connects with. The
// test expects only that client to be accepted as the dispatcher. The other host calls succeed and
// do nothing.
class NumberedHost : public ServiceHost {
public:
    uint32_t StartServiceProcess(const ServiceConfig&, pid_t* pid) override {
        *pid = 500;
        return ERROR_SUCCESS;
    }
    uint32_t RunCommand(const std::u16string&) override { return ERROR_SUCCESS; }
    void KillProcess(pid_t) override {}
    void RequestReboot(const std::u16string&) override {}
};

// One captured answer: the client, the request kind, the request number, the status and the
// payload.
struct Answer {
    uint64_t client;
    uint32_t kind;
    uint32_t request;
    uint32_t status;
    std::vector<uint8_t> payload;
};

class ServiceRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry_.Open(), ERROR_SUCCESS);
        ASSERT_EQ(scm_.Load(), ERROR_SUCCESS);
        requests_.Connect(kInstaller, 0, 10);
        requests_.Connect(kServiceProcess, 0, 500);
        requests_.Connect(kStranger, 0, 777);
        requests_.Connect(kUser, 1000, 11);
    }
    // Sends a request and returns the answers it produced at once.
    std::vector<Answer> Send(uint64_t client, uint32_t kind, FieldWriter& w) {
        // The sink appends to answers_, so the size before the call marks where this request's
        // answers begin. A held answer shows up in the Send that releases it, under its original
        // client.
        size_t before = answers_.size();
        requests_.Handle(client, kind, ++request_, w.Bytes());
        return std::vector<Answer>(answers_.begin() + static_cast<long>(before), answers_.end());
    }
    // Returns the open status. The handle is read from the payload's first U32 only on success.
    uint32_t OpenManager(uint64_t client, uint32_t access, uint32_t* handle) {
        FieldWriter w;
        w.U32(access);
        std::vector<Answer> a = Send(client, KV_WS_SVC_OPEN_MANAGER, w);
        EXPECT_EQ(a.size(), 1u);
        if (a[0].status == ERROR_SUCCESS) {
            *handle = FieldReader(a[0].payload).U32();
        }
        return a[0].status;
    }

    // These ids are paired in SetUp with a uid and a pid; kServiceProcess gets pid 500.
    static constexpr uint64_t kInstaller = 1;
    static constexpr uint64_t kServiceProcess = 2;
    static constexpr uint64_t kStranger = 3;
    static constexpr uint64_t kUser = 4;
    testing::TempFolder folder_;
    RegistryStore registry_{folder_.Join("registry")};
    NumberedHost host_;
    uint64_t now_ = 5000;
    // The manager reads the time through this lambda, so now_ sets the clock it sees.
    ServiceManager scm_{&registry_, &host_, [this] { return now_; }};
    std::vector<Answer> answers_;
    ServiceRequests requests_{
        &scm_, [this](uint64_t c, uint32_t k, uint32_t r, uint32_t s, std::vector<uint8_t> p) {
            answers_.push_back({c, k, r, s, std::move(p)});
        }};
    uint32_t request_ = 0;
};

TEST_F(ServiceRequestsTest, InstallStartAndControlAServiceOverTheWire) {
    uint32_t manager = 0;
    // The uid-1000 user is refused create access; the uid-0 installer gets full access.
    EXPECT_EQ(OpenManager(kUser, SC_MANAGER_CREATE_SERVICE, &manager), ERROR_ACCESS_DENIED);
    ASSERT_EQ(OpenManager(kInstaller, SC_MANAGER_ALL_ACCESS, &manager), ERROR_SUCCESS);

    FieldWriter create = testing::CreateServiceRequest(manager, u"\"/opt/korvane/kvWinServ\"");
    std::vector<Answer> a = Send(kInstaller, KV_WS_SVC_CREATE, create);
    ASSERT_EQ(a[0].status, ERROR_SUCCESS);
    uint32_t service = FieldReader(a[0].payload).U32();

    FieldWriter describe;
    describe.U32(service);
    describe.U32(SERVICE_CONFIG_DESCRIPTION);
    describe.U32(1);
    describe.Str(u"BSI/CIB Manager");
    EXPECT_EQ(Send(kInstaller, KV_WS_SVC_CHANGE_CONFIG2, describe)[0].status, ERROR_SUCCESS);
    FieldWriter recovery =
        testing::RunCommandRecovery(service, u"\"/opt/korvane/kvWinServ\" -r restart");
    EXPECT_EQ(Send(kInstaller, KV_WS_SVC_CHANGE_CONFIG2, recovery)[0].status, ERROR_SUCCESS);
    ServiceConfig config;
    // Looking the service up by name confirms that both CHANGE_CONFIG2 requests reached the stored
    // config.
    ASSERT_EQ(scm_.Find(u"kvWinServ", &config), ERROR_SUCCESS);
    EXPECT_EQ(config.description, u"BSI/CIB Manager");
    ASSERT_EQ(config.failure.actions.size(), 1u);

    // The start is answered once the service process's dispatcher connects.
    FieldWriter start;
    start.U32(service);
    start.U32(1);
    start.Str(u"restart");
    // No answer yet: the start is held until a dispatcher for the launched process connects.
    EXPECT_TRUE(Send(kInstaller, KV_WS_SVC_START, start).empty());
    FieldWriter none;
    // The client with pid 777 is not the launched process, so its dispatcher connect is refused.
    a = Send(kStranger, KV_WS_SVC_DISPATCHER_CONNECT, none);
    EXPECT_EQ(a[0].status, static_cast<uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    FieldWriter table;
    table.U32(1);
    table.Str(u"kvWinServ");
    a = Send(kServiceProcess, KV_WS_SVC_DISPATCHER_CONNECT, table);
    // The first answer is the held start, released to the installer; the second answers the
    // dispatcher connect itself.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].client, kInstaller);
    EXPECT_EQ(a[0].kind, KV_WS_SVC_START);
    EXPECT_EQ(a[0].status, ERROR_SUCCESS);
    EXPECT_EQ(a[1].status, ERROR_SUCCESS);
    // The start command is already queued, so the first wait is answered at once. Its payload
    // holds the command, the service name, a U32 skipped here, and argc 2 with the service name
    // before "restart".
    a = Send(kServiceProcess, KV_WS_SVC_DISPATCHER_WAIT, none);
    ASSERT_EQ(a.size(), 1u);
    FieldReader command(a[0].payload);
    EXPECT_EQ(command.U32(), KV_WS_SVC_COMMAND_START);
    EXPECT_EQ(command.Str(), u"kvWinServ");
    command.U32();
    ASSERT_EQ(command.U32(), 2u);
    EXPECT_EQ(command.Str(), u"kvWinServ");
    EXPECT_EQ(command.Str(), u"restart");

    FieldWriter running;
    running.Str(u"kvWinServ");
    // The seven U32s use the same layout as the stub's ReportState: 0x30, the state, the accepted
    // controls, then four zeros.
    for (uint32_t v : {0x30u, static_cast<uint32_t>(SERVICE_RUNNING),
                       SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0u, 0u, 0u, 0u}) {
        running.U32(v);
    }
    EXPECT_EQ(Send(kServiceProcess, KV_WS_SVC_SET_STATUS, running)[0].status, ERROR_SUCCESS);

    // A user-defined control from a user: waits for the handler, then the status.
    uint32_t userManager = 0;
    ASSERT_EQ(OpenManager(kUser, SC_MANAGER_CONNECT, &userManager), ERROR_SUCCESS);
    FieldWriter open;
    open.U32(userManager);
    // The name differs in case from kvWinServ; the test expects the open to succeed anyway.
    open.Str(u"KVWINSERV");
    open.U32(SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
    a = Send(kUser, KV_WS_SVC_OPEN, open);
    ASSERT_EQ(a[0].status, ERROR_SUCCESS);
    uint32_t userService = FieldReader(a[0].payload).U32();
    FieldWriter stop;
    stop.U32(userService);
    stop.U32(SERVICE_CONTROL_STOP);
    // The handle was opened without SERVICE_STOP, so the stop control is denied.
    a = Send(kUser, KV_WS_SVC_CONTROL, stop);
    EXPECT_EQ(a[0].status, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    FieldWriter wait;
    // Nothing is queued for the service process, so its wait is parked with no answer.
    EXPECT_TRUE(Send(kServiceProcess, KV_WS_SVC_DISPATCHER_WAIT, wait).empty());
    FieldWriter control;
    control.U32(userService);
    control.U32(131);
    // The control's only immediate answer is the parked wait, delivered to the service process.
    // The user's answer waits for CONTROL_DONE.
    a = Send(kUser, KV_WS_SVC_CONTROL, control);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].client, kServiceProcess);
    FieldReader delivered(a[0].payload);
    EXPECT_EQ(delivered.U32(), KV_WS_SVC_COMMAND_CONTROL);
    delivered.Str();
    EXPECT_EQ(delivered.U32(), 131u);
    FieldWriter done;
    done.Str(u"kvWinServ");
    done.U32(131);
    a = Send(kServiceProcess, KV_WS_SVC_CONTROL_DONE, done);
    // The first answer is the user's held control, carrying the status; the second answers
    // CONTROL_DONE.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].client, kUser);
    EXPECT_EQ(a[0].status, ERROR_SUCCESS);
    FieldReader status(a[0].payload);
    status.U32();
    EXPECT_EQ(status.U32(), static_cast<uint32_t>(SERVICE_RUNNING));

    // Handles are the caller's own.
    FieldWriter foreign;
    // The service handle belongs to the installer, so the user's lookup fails.
    foreign.U32(service);
    EXPECT_EQ(Send(kUser, KV_WS_SVC_QUERY_STATUS, foreign)[0].status,
              static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    FieldWriter truncated;
    // OPEN carries only the manager handle, without the name and access, so the read fails and the
    // request is rejected.
    truncated.U32(manager);
    EXPECT_EQ(Send(kInstaller, KV_WS_SVC_OPEN, truncated)[0].status,
              static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace kv::machine
