/*
 * Tests ServiceManager on its own, with no processes or sockets. RecordingHost stands in for the
 * host and records each start, command, kill and reboot request. The fixture supplies a machine
 * clock now_ and a real clock now_ - realLag_, which tests move by hand before calling Tick.
 * Install creates the service and gives it one run-command recovery action, and StartRunning
 * starts it, connects a dispatcher for the pid the host handed out and reports RUNNING with the
 * chosen accepted controls. Tests then feed in ProcessExited, ControlService, SetStatus,
 * ControlHandled and BeginShutdown and check the host's records, while Restart builds a new
 * manager over the same registry to check what persists.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <win32/base.h>
#include <win32/registry.h>
#include <win32/service.h>
#include <win32/wtext.h>
#include <winsim_machine/service_manager.h>

#include "machine_folder.h"

namespace kv::machine {
namespace {

// A nonzero account, used to check which rights a user is granted; uid 0 gets full manager access.
constexpr uid_t kUser = 1234;
// The recovery command line; the failure tests expect this exact text to be passed to RunCommand.
const std::u16string kCommand = u"\"/opt/korvane/kvWinServ\" -r restart";

// The host side of the SCM as the tests see it: processes are numbers, and
// what the SCM asks of the host is recorded.
class RecordingHost : public ServiceHost {
public:
    // With failStarts set, a start fails with ERROR_FILE_NOT_FOUND and gets no pid; otherwise pids
    // count up from 500, so the last one handed out is nextPid - 1.
    uint32_t StartServiceProcess(const ServiceConfig& config, pid_t* pid) override {
        if (failStarts) {
            return ERROR_FILE_NOT_FOUND;
        }
        *pid = nextPid++;
        started.push_back({config.name, config.account});
        return ERROR_SUCCESS;
    }
    uint32_t RunCommand(const std::u16string& commandLine) override {
        commands.push_back(commandLine);
        return ERROR_SUCCESS;
    }
    // Killing only records the pid; the SCM hears of an exit only when a test calls ProcessExited.
    void KillProcess(pid_t pid) override { killed.push_back(pid); }
    void RequestReboot(const std::u16string& message) override { reboots.push_back(message); }
    void Note(const std::u16string& line) override { notes.push_back(line); }

    bool failStarts = false;
    pid_t nextPid = 500;
    std::vector<std::pair<std::u16string, std::u16string>> started;
    std::vector<std::u16string> commands;
    std::vector<pid_t> killed;
    std::vector<std::u16string> reboots;
    std::vector<std::u16string> notes;
};

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry_.Open(), ERROR_SUCCESS);
        Restart();
    }
    // Creates a fresh manager over the same registry_ and host_ and reloads the service records
    // from it; an ASSERT failure here returns only from Restart.
    void Restart() {
        // Real time passes with the test's clock, `realLag_` behind it.
        scm_ = std::make_unique<ServiceManager>(
            &registry_, &host_, [this] { return now_; }, [this] { return now_ - realLag_; });
        ASSERT_EQ(scm_->Load(), ERROR_SUCCESS);
    }
    // No display name or account is set; the reboot test expects them read back as the name and
    // "LocalSystem", and the two type flags as 0x110.
    static ServiceConfig BackupService() {
        ServiceConfig c;
        c.name = u"kvWinServ";
        c.imagePath = u"\"/opt/korvane/kvWinServ\"";
        c.serviceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
        c.startType = SERVICE_AUTO_START;
        return c;
    }
    // Recovery setup: the failure count resets after 86400 s, and every failure runs kCommand
    // 300000 ms later, since the only action is repeated.
    void Install(const ServiceConfig& config) {
        ASSERT_EQ(scm_->CreateService(SC_MANAGER_ALL_ACCESS, config), ERROR_SUCCESS);
        FailureActionsChange change;
        change.resetPeriodSeconds = 86400;
        change.rebootMessage = u"";
        change.command = kCommand;
        change.actions = std::vector<FailureAction>{{SC_ACTION_RUN_COMMAND, 300000}};
        ASSERT_EQ(scm_->ChangeFailureActions(SERVICE_ALL_ACCESS, config.name, change),
                  ERROR_SUCCESS);
    }
    // Starts the service and brings it to running, as its dispatcher would.
    pid_t StartRunning(const std::u16string& name, uint32_t accepted,
                       std::vector<std::u16string> arguments = {}) {
        // 0xFFFF marks that the start callback has not run yet.
        uint32_t startResult = 0xFFFF;
        EXPECT_EQ(scm_->StartService(SERVICE_ALL_ACCESS, name, arguments,
                                     [&](uint32_t e) { startResult = e; }),
                  ERROR_IO_PENDING);
        // The pid RecordingHost has just handed out for this start.
        pid_t pid = host_.nextPid - 1;
        // The start is answered only when the dispatcher connects, and the connect also delivers
        // the kStart command into commands_.
        EXPECT_EQ(scm_->DispatcherConnect(
                      pid, [this](const ServiceCommand& c) { commands_.push_back(c); }),
                  ERROR_SUCCESS);
        EXPECT_EQ(startResult, ERROR_SUCCESS);
        ServiceStatusInfo running;
        running.currentState = SERVICE_RUNNING;
        running.controlsAccepted = accepted;
        // The accepted controls reported here decide which later ControlService calls are
        // forwarded and which are refused.
        EXPECT_EQ(scm_->SetStatus(pid, name, running), ERROR_SUCCESS);
        return pid;
    }
    ServiceStatusInfo Status(const std::u16string& name) {
        ServiceStatusInfo status;
        EXPECT_EQ(scm_->QueryStatus(SERVICE_QUERY_STATUS, name, &status), ERROR_SUCCESS);
        return status;
    }

    testing::TempFolder folder_;
    RegistryStore registry_{folder_.Join("registry")};
    RecordingHost host_;
    uint64_t now_ = 1000000;
    // How far the real clock trails the machine clock; 0 keeps the two equal.
    uint64_t realLag_ = 0;
    std::unique_ptr<ServiceManager> scm_;
    // Every command the SCM sends through a connected dispatcher, in order.
    std::vector<ServiceCommand> commands_;
};

TEST_F(ServiceManagerTest, TheServiceRecordIsKeptInTheRegistryAcrossAReboot) {
    Install(BackupService());
    // The uppercase name still finds the service.
    ASSERT_EQ(scm_->ChangeDescription(SERVICE_ALL_ACCESS, u"KVWINSERV", u"BSI/CIB Manager"),
              ERROR_SUCCESS);
    // Restart reloads the record from the registry; Find is given the name in lowercase and
    // returns the stored spelling.
    Restart();
    ServiceConfig c;
    ASSERT_EQ(scm_->Find(u"kvwinserv", &c), ERROR_SUCCESS);
    EXPECT_EQ(c.name, u"kvWinServ");
    EXPECT_EQ(c.displayName, u"kvWinServ");
    EXPECT_EQ(c.imagePath, u"\"/opt/korvane/kvWinServ\"");
    EXPECT_EQ(c.serviceType, 0x110u);
    EXPECT_EQ(c.startType, SERVICE_AUTO_START);
    EXPECT_EQ(c.account, u"LocalSystem");
    EXPECT_EQ(c.description, u"BSI/CIB Manager");
    EXPECT_EQ(c.failure.resetPeriodSeconds, 86400u);
    EXPECT_EQ(c.failure.command, kCommand);
    ASSERT_EQ(c.failure.actions.size(), 1u);
    EXPECT_EQ(c.failure.actions[0].type, static_cast<uint32_t>(SC_ACTION_RUN_COMMAND));
    EXPECT_EQ(c.failure.actions[0].delayMs, 300000u);
    // The record sits under the Services key, with the service name spelled as it was created.
    EXPECT_EQ(registry_.GetString(u"SYSTEM\\CurrentControlSet\\Services\\kvWinServ", u"ImagePath"),
              u"\"/opt/korvane/kvWinServ\"");
    // Creating the same name again is refused.
    EXPECT_EQ(scm_->CreateService(SC_MANAGER_ALL_ACCESS, BackupService()), ERROR_SERVICE_EXISTS);
}

TEST_F(ServiceManagerTest, CreationChecksItsArguments) {
    struct Case {
        std::u16string name;
        std::u16string image;
        uint32_t startType;
        uint32_t result;
    } cases[] = {
        {u"", u"x", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {u"a\\b", u"x", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {std::u16string(257, u'n'), u"x", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {u"svc", u"", SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
        {u"svc", u"x", 5, ERROR_INVALID_PARAMETER},
        {u"svc", u"x", SERVICE_DISABLED, ERROR_SUCCESS},
    };
    // Only the last case succeeds, which leaves svc installed as disabled. An empty name, one with
    // a backslash or one of 257 characters is an invalid name, while an empty image path or start
    // type 5 is an invalid parameter.
    for (const Case& c : cases) {
        ServiceConfig config;
        config.name = c.name;
        config.imagePath = c.image;
        config.startType = c.startType;
        EXPECT_EQ(scm_->CreateService(SC_MANAGER_ALL_ACCESS, config), c.result);
    }
    // A disabled service cannot be started, and an unknown name does not exist.
    EXPECT_EQ(scm_->StartService(SERVICE_ALL_ACCESS, u"svc", {}, nullptr), ERROR_SERVICE_DISABLED);
    EXPECT_EQ(scm_->StartService(SERVICE_ALL_ACCESS, u"none", {}, nullptr),
              ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, AccountsGetTheRightsOfTheirKind) {
    uint32_t granted = 0;
    // A user may connect to the manager but not create services, while uid 0 gets full access.
    EXPECT_EQ(scm_->GrantManagerAccess(kUser, SC_MANAGER_CREATE_SERVICE, &granted),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(scm_->GrantManagerAccess(kUser, SC_MANAGER_CONNECT, &granted), ERROR_SUCCESS);
    EXPECT_EQ(scm_->GrantManagerAccess(0, SC_MANAGER_ALL_ACCESS, &granted), ERROR_SUCCESS);
    // On a service, a user is granted only query status and user-defined controls; a request for
    // stop or for all access is refused as a whole.
    EXPECT_EQ(scm_->GrantServiceAccess(kUser, SERVICE_ALL_ACCESS, &granted), ERROR_ACCESS_DENIED);
    EXPECT_EQ(scm_->GrantServiceAccess(kUser, SERVICE_STOP, &granted), ERROR_ACCESS_DENIED);
    ASSERT_EQ(scm_->GrantServiceAccess(kUser, SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL,
                                       &granted),
              ERROR_SUCCESS);
    // The granted mask is kept and used below as the caller's access.
    uint32_t userAccess = granted;

    Install(BackupService());
    StartRunning(u"kvWinServ", SERVICE_ACCEPT_STOP);
    // The service accepts stop, yet the user's mask lacks SERVICE_STOP; the user-defined control
    // 130 is accepted and left pending.
    EXPECT_EQ(scm_->ControlService(userAccess, u"kvWinServ", SERVICE_CONTROL_STOP, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(scm_->ControlService(userAccess, u"kvWinServ", 130, nullptr), ERROR_IO_PENDING);
    EXPECT_EQ(scm_->StartService(userAccess, u"kvWinServ", {}, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(scm_->DeleteService(userAccess, u"kvWinServ"), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceManagerTest, StartControlsAndStopFollowTheServiceStateMachine) {
    Install(BackupService());
    // A process the SCM did not start cannot connect a dispatcher.
    EXPECT_EQ(scm_->DispatcherConnect(4242, [](const ServiceCommand&) {}),
              ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    pid_t pid =
        StartRunning(u"kvWinServ", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, {u"restart"});
    ASSERT_EQ(host_.started.size(), 1u);
    EXPECT_EQ(host_.started[0].second, u"LocalSystem");
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0].kind, ServiceCommand::kStart);
    // The start command's arguments begin with the service name, followed by the start arguments.
    EXPECT_EQ(commands_[0].arguments, (std::vector<std::u16string>{u"kvWinServ", u"restart"}));
    // A second dispatcher from the same pid is refused.
    EXPECT_EQ(scm_->DispatcherConnect(pid, [](const ServiceCommand&) {}),
              ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(Status(u"kvWinServ").currentState, SERVICE_RUNNING);
    EXPECT_EQ(Status(u"kvWinServ").processId, static_cast<uint32_t>(pid));

    struct Case {
        uint32_t control;
        uint32_t result;
    } refused[] = {
        {SERVICE_CONTROL_PAUSE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_PARAMETER},
        {127, ERROR_INVALID_PARAMETER},
        {256, ERROR_INVALID_PARAMETER},
    };
    // PAUSE is not among the accepted controls. SHUTDOWN is refused from callers even though the
    // service accepts it. 127 and 256 are refused, while 130 and 200 pass.
    for (const Case& c : refused) {
        EXPECT_EQ(scm_->ControlService(SERVICE_ALL_ACCESS, u"kvWinServ", c.control, nullptr),
                  c.result)
            << c.control;
    }
    // Starting a running service is refused.
    EXPECT_EQ(scm_->StartService(SERVICE_ALL_ACCESS, u"kvWinServ", {}, nullptr),
              ERROR_SERVICE_ALREADY_RUNNING);

    // A user-defined control reaches the handler and is answered after it ran.
    uint32_t answered = 0xFFFF;
    ServiceStatusInfo seen;
    ASSERT_EQ(scm_->ControlService(SERVICE_ALL_ACCESS, u"kvWinServ", 200,
                                   [&](uint32_t e, const ServiceStatusInfo& s) {
                                       answered = e;
                                       seen = s;
                                   }),
              ERROR_IO_PENDING);
    // The control reaches the dispatcher at once, but the callback waits until ControlHandled
    // reports that the handler is done.
    ASSERT_EQ(commands_.size(), 2u);
    EXPECT_EQ(commands_[1].control, 200u);
    EXPECT_EQ(answered, 0xFFFFu);
    // The answer carries the status at that moment, which is still running.
    scm_->ControlHandled(pid, u"kvWinServ", 200);
    EXPECT_EQ(answered, ERROR_SUCCESS);
    EXPECT_EQ(seen.currentState, SERVICE_RUNNING);

    // Stop: the handler reports stopped, then the process ends; no failure action.
    ASSERT_EQ(scm_->ControlService(SERVICE_ALL_ACCESS, u"kvWinServ", SERVICE_CONTROL_STOP,
                                   [&](uint32_t e, const ServiceStatusInfo& s) {
                                       answered = e;
                                       seen = s;
                                   }),
              ERROR_IO_PENDING);
    ServiceStatusInfo stopped;
    stopped.currentState = SERVICE_STOPPED;
    // The service reports stopped before its handler returns, so the callback then sees
    // SERVICE_STOPPED.
    ASSERT_EQ(scm_->SetStatus(pid, u"kvWinServ", stopped), ERROR_SUCCESS);
    scm_->ControlHandled(pid, u"kvWinServ", SERVICE_CONTROL_STOP);
    EXPECT_EQ(seen.currentState, SERVICE_STOPPED);
    // An exit after a reported stop is no failure, so nothing is scheduled, and NextDueMs returns
    // UINT64_MAX.
    scm_->ProcessExited(pid, 0);
    EXPECT_EQ(scm_->NextDueMs(), UINT64_MAX);
    EXPECT_EQ(scm_->ControlService(SERVICE_ALL_ACCESS, u"kvWinServ", 200, nullptr),
              ERROR_SERVICE_NOT_ACTIVE);
    // The stopped service no longer accepts status from the old pid.
    EXPECT_EQ(scm_->SetStatus(pid, u"kvWinServ", stopped), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, AKilledServiceGetsItsFailureActionOnTheMachineClock) {
    Install(BackupService());
    pid_t pid = StartRunning(u"kvWinServ", SERVICE_ACCEPT_STOP);
    // Exit code 137 from a running service that never reported stopped counts as a failure.
    scm_->ProcessExited(pid, 137);
    EXPECT_EQ(Status(u"kvWinServ").currentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(u"kvWinServ").win32ExitCode, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));
    // The action is due 300000 ms after the exit: at 299999 ms the Tick runs nothing, at exactly
    // 300000 ms it runs kCommand, and no timer remains after that.
    EXPECT_EQ(scm_->NextDueMs(), now_ + 300000);
    now_ += 299999;
    scm_->Tick();
    EXPECT_TRUE(host_.commands.empty());
    now_ += 1;
    scm_->Tick();
    EXPECT_EQ(host_.commands, std::vector<std::u16string>{kCommand});
    EXPECT_EQ(scm_->NextDueMs(), UINT64_MAX);
}

TEST_F(ServiceManagerTest, TheFailureCountPicksTheActionAndResetsAfterItsPeriod) {
    ServiceConfig config = BackupService();
    config.name = u"svc";
    ASSERT_EQ(scm_->CreateService(SC_MANAGER_ALL_ACCESS, config), ERROR_SUCCESS);
    FailureActionsChange change;
    // Two actions under a 60 s reset period: the first failure restarts after 1000 ms, and the
    // second and each later one runs the command after 2000 ms.
    change.resetPeriodSeconds = 60;
    change.command = u"recover";
    change.actions =
        std::vector<FailureAction>{{SC_ACTION_RESTART, 1000}, {SC_ACTION_RUN_COMMAND, 2000}};
    ASSERT_EQ(scm_->ChangeFailureActions(SERVICE_ALL_ACCESS, u"svc", change), ERROR_SUCCESS);

    // First failure: restart after one second (the restarted process starts pending).
    scm_->ProcessExited(StartRunning(u"svc", SERVICE_ACCEPT_STOP), 1);
    now_ += 1000;
    scm_->Tick();
    // The restart is a second process start; with no dispatcher connected it stays START_PENDING.
    ASSERT_EQ(host_.started.size(), 2u);
    EXPECT_EQ(Status(u"svc").currentState, SERVICE_START_PENDING);
    pid_t restarted = host_.nextPid - 1;
    // Second failure within the period: the second action, and the last one repeats.
    scm_->ProcessExited(restarted, 1);
    now_ += 2000;
    scm_->Tick();
    EXPECT_EQ(host_.commands, std::vector<std::u16string>{u"recover"});
    // A third failure uses the last action again.
    scm_->ProcessExited(StartRunning(u"svc", SERVICE_ACCEPT_STOP), 1);
    now_ += 2000;
    scm_->Tick();
    EXPECT_EQ(host_.commands.size(), 2u);
    // After a quiet minute the count starts again: restart.
    now_ += 60000;
    scm_->ProcessExited(StartRunning(u"svc", SERVICE_ACCEPT_STOP), 1);
    EXPECT_EQ(scm_->NextDueMs(), now_ + 1000);
}

TEST_F(ServiceManagerTest, ShutdownNotifiesAcceptingServicesAndWaitsAtLeastTwentySeconds) {
    Install(BackupService());
    ServiceConfig other = BackupService();
    other.name = u"Other";
    ASSERT_EQ(scm_->CreateService(SC_MANAGER_ALL_ACCESS, other), ERROR_SUCCESS);
    // Only kvWinServ accepts the shutdown control; Other accepts just stop.
    pid_t backup = StartRunning(u"kvWinServ", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    pid_t plain = StartRunning(u"Other", SERVICE_ACCEPT_STOP);
    commands_.clear();
    bool done = false;
    // 5000 ms is asked for, yet 19999 ms on the shutdown has still not ended.
    scm_->BeginShutdown(5000, [&] { done = true; });
    // kvWinServ gets SERVICE_CONTROL_SHUTDOWN, while Other, which cannot take it, is killed at
    // once.
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0].serviceName, u"kvWinServ");
    EXPECT_EQ(commands_[0].control, static_cast<uint32_t>(SERVICE_CONTROL_SHUTDOWN));
    EXPECT_EQ(host_.killed, std::vector<pid_t>{plain});
    // No start is allowed once shutdown has begun.
    EXPECT_EQ(scm_->StartService(SERVICE_ALL_ACCESS, u"Other", {}, nullptr),
              ERROR_SHUTDOWN_IN_PROGRESS);
    now_ += 19999;
    scm_->Tick();
    EXPECT_FALSE(done);
    ServiceStatusInfo stopped;
    stopped.currentState = SERVICE_STOPPED;
    // Shutdown ends as soon as the last notified service reports stopped, ahead of its deadline.
    ASSERT_EQ(scm_->SetStatus(backup, u"kvWinServ", stopped), ERROR_SUCCESS);
    EXPECT_TRUE(done);
    // The process ending after the machine went down is no failure.
    scm_->ProcessExited(plain, 9);
    EXPECT_TRUE(host_.commands.empty());
}

TEST_F(ServiceManagerTest, AServiceThatIgnoresShutdownIsEndedAtTheDeadline) {
    Install(BackupService());
    // The service accepts shutdown but never answers it.
    pid_t pid = StartRunning(u"kvWinServ", SERVICE_ACCEPT_SHUTDOWN);
    bool done = false;
    scm_->BeginShutdown(0, [&] { done = true; });
    // A requested wait of 0 is raised to kMinShutdownWaitMs; at that deadline the service's
    // process is killed and the callback runs.
    EXPECT_EQ(scm_->NextDueMs(), now_ + ServiceManager::kMinShutdownWaitMs);
    now_ += ServiceManager::kMinShutdownWaitMs;
    scm_->Tick();
    EXPECT_TRUE(done);
    EXPECT_EQ(host_.killed, std::vector<pid_t>{pid});
}

// A fast machine clock does not hurry a program's start: the wait for its
// dispatcher ends only once it has also lasted its length in real time.
TEST_F(ServiceManagerTest, AStartWaitsItsLengthInRealTimeToo) {
    Install(BackupService());
    uint32_t result = 0;
    ASSERT_EQ(
        scm_->StartService(SERVICE_ALL_ACCESS, u"kvWinServ", {}, [&](uint32_t e) { result = e; }),
        ERROR_IO_PENDING);
    // Thirty machine seconds went by in half a real second.
    realLag_ = ServiceManager::kStartTimeoutMs - 500;
    now_ += ServiceManager::kStartTimeoutMs;
    scm_->Tick();
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(host_.killed.empty());
    // Both clocks past the wait: it ends.
    realLag_ = 0;
    // Machine time is now 2T past the start, and real time, with a lag of 0, is too.
    now_ += ServiceManager::kStartTimeoutMs;
    scm_->Tick();
    EXPECT_EQ(result, static_cast<uint32_t>(ERROR_SERVICE_REQUEST_TIMEOUT));
}

TEST_F(ServiceManagerTest, BootStartsAutoServicesAndAStartWithoutDispatcherTimesOut) {
    Install(BackupService());
    ServiceConfig manual = BackupService();
    manual.name = u"Manual";
    manual.startType = SERVICE_DEMAND_START;
    ASSERT_EQ(scm_->CreateService(SC_MANAGER_ALL_ACCESS, manual), ERROR_SUCCESS);
    // After Restart, StartAutoStartServices starts kvWinServ but not the demand-start Manual.
    Restart();
    scm_->StartAutoStartServices();
    ASSERT_EQ(host_.started.size(), 1u);
    EXPECT_EQ(host_.started[0].first, u"kvWinServ");
    EXPECT_EQ(host_.started[0].second, u"LocalSystem");
    uint32_t result = 0;
    ASSERT_EQ(
        scm_->StartService(SERVICE_ALL_ACCESS, u"Manual", {}, [&](uint32_t e) { result = e; }),
        ERROR_IO_PENDING);
    // Neither started process connected a dispatcher. At this tick the start callback gets
    // ERROR_SERVICE_REQUEST_TIMEOUT, and two processes are killed.
    now_ += ServiceManager::kStartTimeoutMs;
    scm_->Tick();
    EXPECT_EQ(result, static_cast<uint32_t>(ERROR_SERVICE_REQUEST_TIMEOUT));
    EXPECT_EQ(host_.killed.size(), 2u);
    host_.failStarts = true;
    // A host start failure is returned straight from StartService instead of being left pending.
    EXPECT_EQ(scm_->StartService(SERVICE_ALL_ACCESS, u"Manual", {}, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceManagerTest, ADeletedServiceGoesWhenItHasStopped) {
    Install(BackupService());
    pid_t pid = StartRunning(u"kvWinServ", SERVICE_ACCEPT_STOP);
    // Deleting a running service marks it. A second delete reports the mark, and the record stays
    // findable until the process exits.
    ASSERT_EQ(scm_->DeleteService(SERVICE_ALL_ACCESS, u"kvWinServ"), ERROR_SUCCESS);
    EXPECT_EQ(scm_->DeleteService(SERVICE_ALL_ACCESS, u"kvWinServ"),
              ERROR_SERVICE_MARKED_FOR_DELETE);
    ServiceConfig c;
    EXPECT_EQ(scm_->Find(u"kvWinServ", &c), ERROR_SUCCESS);
    // The exit removes the record from the SCM and its key from the registry.
    scm_->ProcessExited(pid, 0);
    EXPECT_EQ(scm_->Find(u"kvWinServ", &c), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(host_.commands.empty());
    EXPECT_EQ(registry_.OpenKey(0, RegHive::LocalMachine,
                                u"SYSTEM\\CurrentControlSet\\Services\\kvWinServ", false),
              ERROR_FILE_NOT_FOUND);
}

// A service marked for removal goes when it reports stopped; the stop that
// brought it down must still be answered, or its sender waits forever.
TEST_F(ServiceManagerTest, AStopOfADeletedServiceIsAnsweredWhenItGoes) {
    Install(BackupService());
    pid_t pid = StartRunning(u"kvWinServ", SERVICE_ACCEPT_STOP);
    ASSERT_EQ(scm_->DeleteService(SERVICE_ALL_ACCESS, u"kvWinServ"), ERROR_SUCCESS);
    uint32_t answered = 0xFFFF;
    ServiceStatusInfo seen;
    ASSERT_EQ(scm_->ControlService(SERVICE_ALL_ACCESS, u"kvWinServ", SERVICE_CONTROL_STOP,
                                   [&](uint32_t e, const ServiceStatusInfo& s) {
                                       answered = e;
                                       seen = s;
                                   }),
              ERROR_IO_PENDING);
    ServiceStatusInfo stopped;
    stopped.currentState = SERVICE_STOPPED;
    // Reporting stopped removes the marked service at once and answers the pending stop right
    // there, with no ControlHandled call.
    ASSERT_EQ(scm_->SetStatus(pid, u"kvWinServ", stopped), ERROR_SUCCESS);
    EXPECT_EQ(answered, ERROR_SUCCESS);
    EXPECT_EQ(seen.currentState, SERVICE_STOPPED);
    ServiceConfig c;
    EXPECT_EQ(scm_->Find(u"kvWinServ", &c), ERROR_SERVICE_DOES_NOT_EXIST);
    // The later exit of the removed service schedules nothing.
    scm_->ProcessExited(pid, 0);
    EXPECT_EQ(scm_->NextDueMs(), UINT64_MAX);
}

}  // namespace
}  // namespace kv::machine
