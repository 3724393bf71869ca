// A machine's life through its services: boot, a service installed through
// the SCM, a reboot, a killed service and its recovery, a power cut.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kv/win_errors.h>
#include <kv/winsim_service_protocol.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/eventlog.h>
#include <win32/ioctl.h>
#include <win32/registry.h>
#include <win32/service.h>
#include <win32/sysinfo.h>
#include <win32/wtext.h>
#include <winsim_machine/machine_services.h>

#include <fstream>

#include "../src/wire_fields.h"
#include "machine_folder.h"
#include "service_install_requests.h"

namespace kv::machine {
namespace {

using kv::testing::ReadText;
using kv::testing::WaitFor;

// One message the machine sent back through options.send: the client it was for, the message kind,
// its status and its encoded fields.
struct Answer {
    uint64_t client;
    uint32_t kind;
    uint32_t status;
    std::vector<uint8_t> payload;
};

// Gives each test its own machine folder with two disk images and two shell scripts. Each PowerOn
// boots a new MachineServices on that folder, so state survives a reset only if it is kept there.
// The clock is the test-controlled now_.
class MachineLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = folder_.Path();
        // a.img gets an MBR table with two partitions and b.img a GPT table with one, so boot
        // finds three volumes: C:, D: and E:.
        ASSERT_EQ(testing::RunShell(
                      "mkdir -p '" + dir_ + "/disks' '" + dir_ + "/programs' && cd '" + dir_ +
                      "/disks' && truncate -s 8M a.img b.img && printf 'label: dos\\n"
                      "start=2048, size=4096, type=7\\nstart=6144, type=7\\n' | sfdisk a.img "
                      ">/dev/null 2>&1 && sgdisk -n 1:2048:+2M -t 1:0700 b.img >/dev/null 2>&1"),
                  0);
        // The service script logs one line each time it starts, then execs sleep, so the process
        // keeps the pid the machine started and runs until killed. The recover script logs its
        // arguments.
        std::ofstream(dir_ + "/programs/service")
            << "#!/bin/sh\necho started >> '" << dir_ << "/service.runs'\nexec sleep 600\n";
        std::ofstream(dir_ + "/programs/recover")
            << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/recover.runs'\n";
        chmod((dir_ + "/programs/service").c_str(), 0755);
        chmod((dir_ + "/programs/recover").c_str(), 0755);
    }
    // A test that stops early could leave the service's sleep running; killing it here keeps
    // processes from outliving the fixture.
    void TearDown() override {
        if (machine_) {
            KillService();
        }
    }
    void PowerOn() {
        MachineServicesOptions options;
        options.folder = dir_;
        // Time in milliseconds comes only from now_, so failure-action delays pass only when a
        // test advances it.
        options.clockMs = [this] { return now_; };
        std::string programs = dir_ + "/programs/";
        options.programResolver = [programs](const std::u16string& program) {
            std::string name = ToUtf8(program);
            // Only paths starting with the 11-character prefix checked here map into the programs
            // folder. Any other path maps to an empty string, which the host treats as no program.
            return name.rfind("C:\\Korvane\\", 0) == 0 ? programs + name.substr(11) : "";
        };
        options.send = [this](uint64_t client, uint32_t kind, uint32_t, uint32_t status,
                              std::vector<uint8_t> payload) {
            // Every answer and every command the machine sends is recorded in order, so tests can
            // find the one a request produced by index.
            answers_.push_back({client, kind, status, std::move(payload)});
        };
        machine_ = std::make_unique<MachineServices>(options);
        std::vector<std::string> problems;
        ASSERT_EQ(machine_->Boot(&problems), ERROR_SUCCESS);
        EXPECT_TRUE(problems.empty());
    }
    Answer Request(uint64_t client, uint32_t kind, FieldWriter& w) {
        size_t before = answers_.size();
        // Each request is sent with request id 1. The answer is the first message added after the
        // call; if there is none, an empty Answer is returned after the expectation fails.
        machine_->Requests().Handle(client, kind, 1, w.Bytes());
        EXPECT_GT(answers_.size(), before);
        return answers_.size() > before ? answers_[before] : Answer{};
    }
    ServiceStatusInfo Status() {
        ServiceStatusInfo status;
        EXPECT_EQ(machine_->Services().QueryStatus(SERVICE_QUERY_STATUS, u"kvWinServ", &status),
                  ERROR_SUCCESS);
        return status;
    }
    // The service process's dispatcher connects (the host knows it by its pid).
    void ConnectDispatcher() {
        // The pid comes from the service's status. The dispatcher connection is tied to that pid,
        // so it must be the process the machine started.
        pid_t pid = static_cast<pid_t>(Status().processId);
        ASSERT_GT(pid, 0);
        servicePid_ = pid;
        machine_->Requests().Connect(kDispatcher, 0, pid);
        FieldWriter table;
        // The table is a count, 1, followed by one service name.
        table.U32(1);
        table.Str(u"kvWinServ");
        ASSERT_EQ(Request(kDispatcher, KV_WS_SVC_DISPATCHER_CONNECT, table).status, 0u);
        FieldWriter wait;
        ASSERT_EQ(Request(kDispatcher, KV_WS_SVC_DISPATCHER_WAIT, wait).status, 0u);
        FieldWriter running;
        running.Str(u"kvWinServ");
        // The seven values follow the SERVICE_STATUS field order: type, state, controls accepted,
        // then four zeroed exit, checkpoint and wait fields. They report the service as running
        // and accepting stop and shutdown.
        for (uint32_t v : {0x30u, static_cast<uint32_t>(SERVICE_RUNNING),
                           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0u, 0u, 0u, 0u}) {
            running.U32(v);
        }
        ASSERT_EQ(Request(kDispatcher, KV_WS_SVC_SET_STATUS, running).status, 0u);
        // The dispatcher waits for its next command.
        FieldWriter next;
        // This wait, with request id 2, gets no answer yet. It stays pending, so a later control
        // from the machine is sent as its answer.
        machine_->Requests().Handle(kDispatcher, KV_WS_SVC_DISPATCHER_WAIT, 2, next.Bytes());
    }
    // Ends the service process (also one that reported stopped and lingers)
    // and waits until the machine has seen it end.
    void KillService() {
        pid_t pid = static_cast<pid_t>(Status().processId);
        if (pid == 0) {
            // A service that reported stopped shows process id 0 but may still be alive, so the
            // pid saved at connect time is used.
            pid = servicePid_;
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            // ChildEnded is called on each poll so the machine reaps the killed child; the loop
            // ends once the state is STOPPED and no process is left.
            WaitFor([&] {
                machine_->ChildEnded();
                return Status().currentState == SERVICE_STOPPED &&
                       machine_->ProcessHost().Running() == 0;
            });
        }
        servicePid_ = 0;
    }

    // Client ids for the two socket peers: the installer and the service's dispatcher.
    static constexpr uint64_t kInstaller = 1;
    static constexpr uint64_t kDispatcher = 2;
    testing::TempFolder folder_;
    std::string dir_;
    // The clock starts at a fixed millisecond value, and tests advance it explicitly, as by 300000
    // below.
    uint64_t now_ = 1797000000000ull;
    std::unique_ptr<MachineServices> machine_;
    std::vector<Answer> answers_;
    pid_t servicePid_ = 0;
};

TEST_F(MachineLifeTest, BootServiceShutdownFailureActionAndPowerCut) {
    PowerOn();
    // The disks: the MBR disk's sector 0 and C:'s length.
    BlockDevice* disk = nullptr;
    ASSERT_EQ(machine_->Disks().OpenDevice(u"\\\\.\\PhysicalDrive0", &disk), ERROR_SUCCESS);
    uint8_t sector[512];
    ASSERT_EQ(disk->Read(0, sector, 512), ERROR_SUCCESS);
    // Byte 510 of an MBR sector holds 0x55, the first byte of the boot signature, so the device
    // reads the raw image.
    EXPECT_EQ(sector[510], 0x55);
    BlockDevice* c = nullptr;
    ASSERT_EQ(machine_->Disks().OpenDevice(u"\\\\.\\C:", &c), ERROR_SUCCESS);
    GET_LENGTH_INFORMATION length;
    uint32_t returned = 0;
    ASSERT_EQ(c->Control(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned),
              ERROR_SUCCESS);
    // C: is the first MBR partition of 4096 sectors, so its length is 4096 × 512 = 2097152 bytes.
    EXPECT_EQ(length.Length.QuadPart, 4096 * 512);
    // Each entry is three characters plus a NUL, so 3 × 4 + the final NUL = 13. The explicit
    // length is needed because the embedded NULs would end a plain literal.
    EXPECT_EQ(machine_->Disks().LogicalDriveStrings(), std::u16string(u"C:\\\0D:\\\0E:\\\0\0", 13));

    // Install the service over the socket as an administrator would.
    machine_->Requests().Connect(kInstaller, 0, 4000);
    FieldWriter open;
    open.U32(SC_MANAGER_ALL_ACCESS);
    // The manager handle is the first field of the open answer's payload and is passed into the
    // create request.
    uint32_t manager = FieldReader(Request(kInstaller, KV_WS_SVC_OPEN_MANAGER, open).payload).U32();
    FieldWriter create = testing::CreateServiceRequest(manager, u"\"C:\\Korvane\\service\"");
    Answer created = Request(kInstaller, KV_WS_SVC_CREATE, create);
    ASSERT_EQ(created.status, 0u);
    uint32_t service = FieldReader(created.payload).U32();
    FieldWriter recovery =
        testing::RunCommandRecovery(service, u"\"C:\\Korvane\\recover\" -r restart");
    ASSERT_EQ(Request(kInstaller, KV_WS_SVC_CHANGE_CONFIG2, recovery).status, 0u);
    // Setting a value under a key that does not exist fails; the key has to be created first.
    ASSERT_EQ(machine_->Registry().SetDword(u"SOFTWARE\\Korvane", u"Kept", 7),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(
        machine_->Registry().CreateKey(0, RegHive::LocalMachine, u"SOFTWARE\\Korvane", nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(machine_->Registry().SetDword(u"SOFTWARE\\Korvane", u"Kept", 7), ERROR_SUCCESS);
    std::u16string source = std::u16string(kEventSourcesKey) + u"\\Korvane";
    ASSERT_EQ(machine_->Registry().CreateKey(0, RegHive::LocalMachine, source, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(machine_->Events().Report(0, u"Korvane", EVENTLOG_INFORMATION_TYPE, 1, 0x40000100,
                                        {u"before the reboot"}, {}),
              ERROR_SUCCESS);

    // An orderly reboot: nothing runs yet, so the services are done at once.
    bool stopped = false;
    // No service process is running yet, so the shutdown callback runs before BeginShutdown
    // returns.
    machine_->BeginShutdown(0, [&] { stopped = true; });
    ASSERT_TRUE(stopped);
    ASSERT_EQ(machine_->FinishShutdown(), ERROR_SUCCESS);
    // Destroying the machine after FinishShutdown is an orderly power-off. The next PowerOn boots
    // again from the same folder.
    machine_.reset();

    // At boot the service starts as LocalSystem.
    PowerOn();
    // The auto-start service was installed before the reboot and now starts at boot; the script's
    // log shows that its process ran.
    ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ + "/service.runs") == "started\n"; }));
    EXPECT_EQ(Status().currentState, SERVICE_START_PENDING);
    ConnectDispatcher();
    // The key and value names are matched without regard to case, and the value written before the
    // reboot is still there.
    EXPECT_EQ(machine_->Registry().GetDword(u"SOFTWARE\\KORVANE", u"kept", 0), 7u);
    ASSERT_EQ(machine_->Events().Records().size(), 1u);
    EXPECT_EQ(machine_->Events().Records()[0].strings[0], u"before the reboot");

    // At shutdown it gets SERVICE_CONTROL_SHUTDOWN; the machine waits for it.
    stopped = false;
    size_t before = answers_.size();
    machine_->BeginShutdown(0, [&] { stopped = true; });
    // The shutdown control is sent as the answer to the dispatcher's pending wait, and shutdown
    // then waits for the service to report stopped.
    ASSERT_EQ(answers_.size(), before + 1);
    FieldReader command(answers_.back().payload);
    EXPECT_EQ(command.U32(), KV_WS_SVC_COMMAND_CONTROL);
    // Skips the service name field that comes before the control code.
    command.Str();
    EXPECT_EQ(command.U32(), static_cast<uint32_t>(SERVICE_CONTROL_SHUTDOWN));
    EXPECT_FALSE(stopped);
    FieldWriter stoppedStatus;
    stoppedStatus.Str(u"kvWinServ");
    for (uint32_t v : {0x30u, static_cast<uint32_t>(SERVICE_STOPPED), 0u, 0u, 0u, 0u, 0u}) {
        stoppedStatus.U32(v);
    }
    ASSERT_EQ(Request(kDispatcher, KV_WS_SVC_SET_STATUS, stoppedStatus).status, 0u);
    EXPECT_TRUE(stopped);
    // The service reported stopped before its process ended, so this is not a failure, and
    // recover.runs stays empty below.
    KillService();  // the process ends after it reported stopped: no failure
    ASSERT_EQ(machine_->FinishShutdown(), ERROR_SUCCESS);
    machine_.reset();
    EXPECT_EQ(ReadText(dir_ + "/recover.runs"), "");

    // Killed while running, it gets its failure action five minutes later.
    PowerOn();
    ASSERT_TRUE(WaitFor([&] { return Status().processId != 0; }));
    ConnectDispatcher();
    // This time the process is killed while the service is running, so the machine records the end
    // as an abort.
    KillService();
    EXPECT_EQ(Status().win32ExitCode, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));
    // The failure action is due 300000 ms, five minutes, after the clock value at the kill.
    EXPECT_EQ(machine_->NextDueMs(), now_ + 300000);
    now_ += 300000;
    // Tick runs whatever is due at the new time, which launches the recovery command.
    machine_->Tick();
    ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ + "/recover.runs") == "-r restart\n"; }));
    // Reaps the finished recovery script.
    machine_->ChildEnded();

    // A power cut: the host is gone without a word; the next boot says so.
    machine_.reset();
    PowerOn();
    std::vector<LifecycleRecord> records;
    ASSERT_EQ(machine_->Lifecycle().Records(&records), ERROR_SUCCESS);
    std::vector<LifecycleKind> kinds;
    for (const LifecycleRecord& r : records) {
        kinds.push_back(r.kind);
    }
    // Four boots are recorded. The first two ended in orderly shutdowns; the third had none, so
    // the fourth boot records UnexpectedEnd before its own Boot.
    EXPECT_EQ(kinds, (std::vector<LifecycleKind>{
                         LifecycleKind::Boot, LifecycleKind::OrderlyShutdown, LifecycleKind::Boot,
                         LifecycleKind::OrderlyShutdown, LifecycleKind::Boot,
                         LifecycleKind::UnexpectedEnd, LifecycleKind::Boot}));
    EXPECT_NE(ReadText(dir_ + "/services.log").find("The previous system shutdown was unexpected."),
              std::string::npos);
    EXPECT_NE(ReadText(dir_ + "/services.log").find("terminated unexpectedly"), std::string::npos);
}

}  // namespace
}  // namespace kv::machine
