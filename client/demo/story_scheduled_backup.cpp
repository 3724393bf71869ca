// Step 5 of the story: at the scheduled minute, with nobody logged on, the
// runner starts the one-time backup; once it completed, the service powers
// the machine off as the user asked at the log-off, and the machine is
// started again for the next day.
#include <cstdio>
#include <filesystem>
#include <string>

#include "client_story.h"

namespace kvclient::demo {
namespace {

// The schedule's wait (at most half an hour of machine time, a quarter of an
// hour here) and a bound for a fault, never a measure; it is told each
// minute.
constexpr int kWaitMinutes = 16;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The schedule's line ("16:12:2026:16:00:OTB") as a person says it: "a
// one-time backup on 16 Dec 2026 at 16:00"; the line itself when it is not
// of that form.
std::string ScheduleInWords(const std::string& line) {
    unsigned day = 0, month = 0, year = 0, hour = 0, minute = 0;
    char type[4] = {};
    if (std::sscanf(line.c_str(), "%2u:%2u:%4u:%2u:%2u:%3s", &day, &month, &year, &hour, &minute,
                    type) != 6 ||
        month < 1 || month > 12) {
        return line;
    }
    const std::string kind = std::string(type) == "OTB"   ? "a one-time backup"
                             : std::string(type) == "CPB" ? "a continuous protection backup"
                                                          : std::string("a backup (") + type + ")";
    char moment[64];
    std::snprintf(moment, sizeof moment, " on %u %s %u at %02u:%02u", day, kMonths[month - 1], year,
                  hour, minute);
    return kind + moment;
}

// The service's own request: planned, maintenance (0x80040001).
constexpr const char* kServiceReason = "2147745793";

}  // namespace

void ClientStory::WaitForTheRunnersBackup() {
    ASSERT_FALSE(scheduledLine_.empty()) << "no schedule was made";
    orderlyShutDownsBefore_ = LifecycleRecords("orderly-shutdown").size();
    EXPECT_FALSE(UserLoggedOn());
    const std::string scheduled = ScheduleInWords(scheduledLine_);
    Tell("nobody is logged on; the runner waits to start " + scheduled);
    const std::string started = "TASK_SCHED: BSI Scheduled Backup Type - OTB";
    ASSERT_TRUE(WaitTellingEachMinute([&] { return CountRunnerLogged(started) == 1; }, scheduled,
                                      kWaitMinutes))
        << "the runner did not start the backup\n"
        << RunnerLog();
    EXPECT_EQ(CountRunnerLogged("TASK_SCHED: kvWinServ bstat Failed"), 0) << RunnerLog();
    EXPECT_FALSE(UserLoggedOn());
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(ScheduleFile()); }, kPolls))
        << "the schedule stays after its start";
    Tell("at the minute the runner started kvWinServ -s bstat: \"" + started + "\"");
}

void ClientStory::PowerOffAfterBackupThenStartAgain() {
    // The service's own request (the boot's reboot was asked by another).
    const auto serviceAsked = [&] {
        for (const std::string& record : LifecycleRecords("shutdown-request")) {
            if (record.find(" " + std::string(kServiceReason) + " ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(serviceAsked, kPolls))
        << "the service did not ask to shut the machine down\n"
        << Log();
    ASSERT_TRUE(WaitFor(
        [&] { return LifecycleRecords("orderly-shutdown").size() > orderlyShutDownsBefore_; },
        kPolls))
        << "the machine did not shut down\n"
        << Log();
    const std::string log = Log();
    const size_t requested = log.find("SysShutdown: Requested");
    const size_t start = log.find("SysShutdown: Start", requested);
    ASSERT_NE(requested, std::string::npos) << log;
    ASSERT_NE(start, std::string::npos) << log;
    const auto lineOf = [&](size_t at) {
        const size_t begin = log.rfind('\n', at) + 1;
        return log.substr(begin, log.find('\r', at) - begin);
    };
    // The service's log lines begin "dd/mm/yyyy hh:mm:ss", in machine time.
    const auto secondsOf = [](const std::string& line) {
        int hour = 0, minute = 0, second = 0;
        std::sscanf(line.c_str(), "%*d/%*d/%*d %d:%d:%d", &hour, &minute, &second);
        return hour * 3600 + minute * 60 + second;
    };
    const int delay = (secondsOf(lineOf(start)) - secondsOf(lineOf(requested)) + 86400) % 86400;
    EXPECT_GE(delay, 10) << log;
    Tell("the service: \"" + lineOf(requested) + "\", " + std::to_string(delay) + " s later \"" +
         lineOf(start) + "\"");
    ASSERT_TRUE(
        WaitFor([&] { return !std::filesystem::exists(machine_.Root() + "/running"); }, kPolls))
        << "the machine is still running";
    Tell("the machine powered off (lifecycle.log: orderly-shutdown)");

    // The next morning: the power button.
    machine_.KillHost();
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitFor([] { return kv::testing::Reconnected(); }, kPolls));
    ASSERT_TRUE(WaitFor([] { return ServiceState(u"kvWinServ") == SERVICE_RUNNING; }, kPolls));
    ASSERT_TRUE(WaitFor([] { return RunnerPortListener() != 0; }, kPolls)) << RunnerLog();
    Tell("the machine started again: the services and the runner run");
}

}  // namespace kvclient::demo
