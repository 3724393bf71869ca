// The runner beside the real backup service installed on the machine: the
// scheduled minute of a one-time backup reaches the running service.
#include "runner_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace kvta_test {
namespace {

// Ten times real time: the service's start limits hold on a loaded machine.
class TaskAppRunnerService : public TaskAppRunnerBase {
protected:
    TaskAppRunnerService() : TaskAppRunnerBase(Machine("2011-08-05 12:20:37", 10)) {}

    void SetUp() override {
        TaskAppRunnerBase::SetUp();
        if (HasFatalFailure())
            return;
        fs::copy_file(KV_WINSERV_PATH, install_ + "/kvWinServ");
        chmod((install_ + "/kvWinServ").c_str(), 0755);
        ASSERT_EQ(Service({"-i"}), 0);
        installed_ = true;
        ASSERT_EQ(Service({"-r"}), 0);
        ASSERT_TRUE(WaitFor([&] { return ServiceLogged("KVWINSERVE_READY"); }, kLongPolls))
            << ServiceLog();
    }

    void TearDown() override {
        // No service process outlives the machine.
        if (installed_ && Service({"-k"}) == 0)
            WaitFor([&] { return ServiceLogged("KVWINSERVE_MANUAL_END"); }, kLongPolls);
        TaskAppRunnerBase::TearDown();
    }

    // The service program of the install folder as LocalSystem.
    int Service(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{install_ + "/kvWinServ"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return machine_.RunAs("LocalSystem", argv);
    }
    std::string ServiceLog() const { return ReadText(data_ + "/kvWinServ.log"); }
    // A whole line of the service's log ends with the message.
    bool ServiceLogged(const std::string& message) const {
        const std::string log = ServiceLog();
        return log.find(" " + message + "\r\n") != std::string::npos ||
               log.find(" " + message + "\n") != std::string::npos;
    }

    bool installed_ = false;
};

TEST_F(TaskAppRunnerService, ScheduledOneTimeBackupReachesTheRunningService) {
    // Fifteen machine minutes ahead, whole minutes (CEST): a minute and a half
    // of real time, which a loaded computer's start of the runner must not
    // use up (three minutes ahead lapsed on two loaded cores).
    const int64_t at = (MachineNowUtc() + 7200) / 60 * 60 + 15 * 60;
    WriteData("ScheduleCfg", LocalText(at, "%d:%m:%Y:%H:%M:OTB\r\n"));
    const pid_t runner = Start({"-st"});
    ASSERT_TRUE(
        WaitFor([&] { return HasMessage("TASK_SCHED: BSI EvtTimer Started"); }, kLongPolls));
    ASSERT_TRUE(
        WaitFor([&] { return ServiceLogged("SRVMGR_command: BSI Static Start"); }, kLongPolls))
        << ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return ServiceLogged("tEVT: BSI_STATIC Received OK"); }, kLongPolls))
        << ServiceLog();
    EXPECT_TRUE(HasMessage("TASK_SCHED: BSI Scheduled Backup Type - OTB"));
    EXPECT_FALSE(fs::exists(data_ + "/ScheduleCfg"));
    kill(runner, SIGKILL);
    EndOf(runner);
}

}  // namespace
}  // namespace kvta_test
