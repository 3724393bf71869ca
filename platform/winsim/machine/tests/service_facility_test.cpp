// The SCM over the host's real socket: a service program started at boot
// connects its dispatcher back, gets controls, and stops at shutdown; a
// program started outside the SCM is refused.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <kv/winsim_service_protocol.h>
#include <kv/winsim_socket.h>
#include <kv/winsim_volume_protocol.h>
#include <request_facility.h>
#include <service_facility.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <win32/service.h>
#include <win32/wtext.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "machine_folder.h"

namespace kv::machine {
namespace {

using kv::testing::ReadText;
using kv::testing::WaitFor;

// Wall-clock milliseconds, used as both the machine clock and the installer's clock so the SCM's
// timers follow real time; for example, 5 s and 250,000,000 ns give 5250.
uint64_t RealTimeMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// A minimal blocking client: each Call sends one header and payload, then reads one answer header
// and its payload, so calls must not overlap on one Client.
class Client {
public:
    // Ok() is true only if the machine's socket address could be built from root and the connect
    // succeeded.
    explicit Client(const std::string& root) {
        sockaddr_un addr;
        int folderFd = -1;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = kv::wire::MachineSocketAddress(root, addr, folderFd) &&
              ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool Ok() const { return ok_; }
    uint32_t Call(uint32_t kind, const std::vector<uint8_t>& payload,
                  std::vector<uint8_t>* answer) {
        // Request numbers start at 1 and rise by one per call; the answer's number is never
        // compared with them.
        KvWsHeader h{kind, ++request_, 0, static_cast<uint32_t>(payload.size())};
        std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&h),
                                   reinterpret_cast<uint8_t*>(&h) + sizeof h);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        // Header and payload go out in one send. A short or failed send is reported as
        // ERROR_BROKEN_PIPE, and so is an answer header that does not arrive whole.
        if (::send(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            return ERROR_BROKEN_PIPE;
        }
        KvWsHeader a{};
        if (::recv(fd_, &a, sizeof a, MSG_WAITALL) != static_cast<ssize_t>(sizeof a)) {
            return ERROR_BROKEN_PIPE;
        }
        // The answer buffer is sized from the header's length and filled with that many bytes; the
        // value returned is the status the server put in the header.
        answer->resize(a.length);
        if (a.length > 0) {
            ::recv(fd_, answer->data(), a.length, MSG_WAITALL);
        }
        return a.status;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint32_t request_ = 0;
};

TEST(ServiceFacilityTest, AServiceStartedAtBootTalksToTheScmOverTheSocket) {
    testing::TempFolder folder;
    std::string root = folder.Path();
    // The stub program's path comes from KV_SERVICE_STUB; the checks below read what it writes to
    // stub.log in the machine root.
    std::string stub = KV_SERVICE_STUB;
    kv::winsim::HostServer host;
    MachineServicesOptions options;
    options.folder = root;
    options.clockMs = RealTimeMs;
    // Only this image path resolves to the stub; any other program yields an empty path.
    options.programResolver = [stub](const std::u16string& program) {
        return program == u"C:\\Korvane\\kvWinServ.exe" ? stub : std::string();
    };
    // The started service gets KV_MACHINE_ROOT, the same variable the outsider below sets before
    // it runs the stub.
    options.serviceEnvironment = {"KV_MACHINE_ROOT=" + root};
    options.send = [&host](uint64_t client, uint32_t kind, uint32_t request, uint32_t status,
                           std::vector<uint8_t> payload) {
        host.Send(client, kind, request, status, std::move(payload));
    };
    MachineServices machine(options);
    ServiceFacility facility(host, machine);
    host.AddFacility(KV_WS_GROUP_SERVICES, &facility);
    RequestFacility<VolumeNameRequests> volumeNames(machine.VolumeNameRequestHandler());
    host.AddFacility(KV_WS_GROUP_VOLUMES, &volumeNames);
    // Listening starts before Boot so that a service started at boot can connect its dispatcher.
    ASSERT_TRUE(host.Listen(root));
    {
        // Installed on an earlier run; this boot starts it.
        RegistryStore registry(root + "/registry");
        ASSERT_EQ(registry.Open(), ERROR_SUCCESS);
        // A host whose starts and commands fail; the installer only writes the service record, so
        // none of these methods needs to work.
        struct NoHost : ServiceHost {
            uint32_t StartServiceProcess(const ServiceConfig&, pid_t*) override { return 5; }
            uint32_t RunCommand(const std::u16string&) override { return 5; }
            void KillProcess(pid_t) override {}
            void RequestReboot(const std::u16string&) override {}
        } noHost;
        ServiceManager installer(&registry, &noHost, RealTimeMs);
        ServiceConfig config;
        config.name = u"kvWinServ";
        // The image path is quoted while the resolver matches the bare path, so the start at boot
        // depends on the quotes being removed first.
        config.imagePath = u"\"C:\\Korvane\\kvWinServ.exe\"";
        config.startType = SERVICE_AUTO_START;
        ASSERT_EQ(installer.CreateService(SC_MANAGER_ALL_ACCESS, config), ERROR_SUCCESS);
    }
    std::vector<std::string> problems;
    // Boot starts the auto-start service; host.Run then serves its dispatcher and the user's
    // requests on another thread.
    ASSERT_EQ(machine.Boot(&problems), ERROR_SUCCESS);
    std::thread serving([&host] { host.Run(); });

    ASSERT_TRUE(WaitFor([&] { return ReadText(root + "/stub.log") == "start kvWinServ\n"; }))
        << ReadText(root + "/stub.log");

    // A user asks for the status and sends a user-defined control.
    Client user(root);
    ASSERT_TRUE(user.Ok());
    kv::wire::WireWriter openManager;
    openManager.U32(SC_MANAGER_CONNECT);
    std::vector<uint8_t> answer;
    // The manager handle comes back as the answer's first field and is passed on to the open
    // request.
    ASSERT_EQ(user.Call(KV_WS_SVC_OPEN_MANAGER, openManager.Bytes(), &answer), 0u);
    kv::wire::WireWriter open;
    open.U32(kv::wire::WireReader(answer).U32());
    // The name is given in lowercase, and the open still finds kvWinServ.
    open.Str(u"kvwinserv");
    open.U32(SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL);
    ASSERT_EQ(user.Call(KV_WS_SVC_OPEN, open.Bytes(), &answer), 0u);
    uint32_t service = kv::wire::WireReader(answer).U32();
    ASSERT_TRUE(WaitFor([&] {
        kv::wire::WireWriter query;
        query.U32(service);
        user.Call(KV_WS_SVC_QUERY_STATUS, query.Bytes(), &answer);
        kv::wire::WireReader r(answer);
        r.U32();
        return r.U32() == SERVICE_RUNNING;
    }));
    kv::wire::WireWriter control;
    control.U32(service);
    // 140 is a user-defined control, which the SERVICE_USER_DEFINED_CONTROL access requested above
    // allows; the stub's log already holds it when the call returns.
    control.U32(140);
    ASSERT_EQ(user.Call(KV_WS_SVC_CONTROL, control.Bytes(), &answer), 0u);
    EXPECT_EQ(ReadText(root + "/stub.log"), "start kvWinServ\ncontrol 140\n");

    // The volume names answer on the same socket (this machine has no disks).
    ASSERT_EQ(user.Call(KV_WS_VOL_DRIVE_STRINGS, {}, &answer), 0u);
    // An empty list of drive strings is a single NUL character.
    EXPECT_EQ(kv::wire::WireReader(answer).Str(), std::u16string(1, u'\0'));

    // A program the SCM did not start is no service.
    pid_t outsider = fork();
    if (outsider == 0) {
        setenv("KV_MACHINE_ROOT", root.c_str(), 1);
        execl(stub.c_str(), stub.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outsider, &status, 0), outsider);
    // The stub exits with 1 after its dispatcher connect is refused, and it logs the code of the
    // refusal.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadText(root + "/stub.log").find("connect 1063\n"), std::string::npos);

    // Shutdown: the service gets the shutdown control and stops.
    std::atomic<bool> stopped{false};
    // The callback runs once shutdown is done, and by then the service must have been sent the
    // shutdown control.
    facility.PostShutdown(0, [&stopped] { stopped = true; });
    ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
    EXPECT_NE(ReadText(root + "/stub.log").find("control 5\n"), std::string::npos);
    // The serving thread ends only after Stop; FinishShutdown is called once nothing serves the
    // socket any more.
    host.Stop();
    serving.join();
    EXPECT_EQ(machine.FinishShutdown(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kv::machine
