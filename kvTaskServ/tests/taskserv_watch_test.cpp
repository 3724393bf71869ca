// The watcher: ended programs marked for restart come back at its interval,
// also while the service is paused; others stay ended.
#include "task_machine_fixture.h"

#include <ctime>
#include <sstream>

namespace kvts_test {

namespace {

using TaskServWatch = TaskMachine;

// Returns true only when the manager opens, the service opens with pause and continue rights, and
// ControlService accepts the control. Each handle that was opened is closed, the service's before
// the manager's, whether or not the control was sent.
bool SendControl(DWORD control) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, u"kvTaskServ", SERVICE_PAUSE_CONTINUE);
    SERVICE_STATUS status{};
    const bool sent = service != nullptr && ControlService(service, control, &status);
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return sent;
}

// Three slots checked once a second. Slot 0 ends and is marked for restart. Slot 1 ends but is not
// marked. Slot 2 is marked but its queue program keeps running, so the watcher finds nothing ended
// to restart there.
TEST_F(TaskServWatch, RestartsEndedProgramsMarkedForRestartAlsoWhilePaused) {
    WriteIni(
        "[Settings]\nCheckProcessSeconds=1\n"
        "[Process0]\nCommandLine=" +
        SlotCommand("again", "exit") +
        "\nRestart=Yes\n"
        "[Process1]\nCommandLine=" +
        SlotCommand("once", "exit") +
        "\nRestart=No\n"
        "[Process2]\nCommandLine=" +
        SlotCommand("running", "queue") + "\nRestart=Y\n");
    InstallAndStart();
    // Two restarts before the pause show that the watcher is already running at its interval, so
    // restarts after the pause cannot be left over from the start.
    ASSERT_TRUE(WaitFor([&] { return CountLogged("Restarted process 0") >= 2; }))
        << ReadText(LogPath());
    ASSERT_TRUE(SendControl(SERVICE_CONTROL_PAUSE));
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_PAUSED; }));
    // The count is taken once the state is paused, so the two further restarts awaited below
    // happen while paused.
    const int restarts = CountLogged("Restarted process 0");
    EXPECT_TRUE(WaitFor([&] { return CountLogged("Restarted process 0") >= restarts + 2; }));
    ASSERT_TRUE(SendControl(SERVICE_CONTROL_CONTINUE));
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_RUNNING; }));

    // Slot 0 was started once and then restarted at least four times, so four starts is a loose
    // lower bound. The other two slots keep their single first start.
    EXPECT_GE(StartsOf("again").size(), 4u);
    EXPECT_EQ(StartsOf("once").size(), 1u);
    EXPECT_EQ(StartsOf("running").size(), 1u);
    EXPECT_EQ(CountLogged("Restarted process 1"), 0);
    EXPECT_EQ(CountLogged("Restarted process 2"), 0);
}

// The log's entries with their machine times (seconds; the date is the same
// within a test's minutes unless it runs across midnight, which the lower
// bounds below survive).
std::vector<std::pair<long, std::string>> TimedEntries(const std::string& log) {
    std::vector<std::pair<long, std::string>> entries;
    std::istringstream in(log);
    std::string stamp;
    std::string message;
    while (std::getline(in, stamp) && std::getline(in, message)) {
        std::tm when{};
        if (sscanf(stamp.c_str(), "%d/%d/%d, %d:%d:%d", &when.tm_mon, &when.tm_mday, &when.tm_year,
                   &when.tm_hour, &when.tm_min, &when.tm_sec) != 6) {
            continue;
        }
        // Struct tm counts months from 0 and years from 1900. timegm reads the fields as UTC,
        // which is enough because only differences between entries are used.
        when.tm_mon -= 1;
        when.tm_year -= 1900;
        // A log with CRLF line ends leaves a '\r' that getline keeps. Without this step, the
        // messages would not compare equal below.
        if (!message.empty() && message.back() == '\r') {
            message.pop_back();
        }
        entries.emplace_back(static_cast<long>(timegm(&when)), message.substr(4));
    }
    return entries;
}

// Sixty times the real rate: two machine minutes between looks last about two real seconds.
class TaskServWatchMinutes : public TaskMachine {
protected:
    TaskServWatchMinutes() : TaskMachine(60) {}
};

// CheckProcess=2 is set beside CheckProcessSeconds=1. The spacing of at least 119 seconds shows
// that the minutes setting decides the interval.
TEST_F(TaskServWatchMinutes, LooksEveryCheckProcessMinutesAndNeverWithBothIntervalsZero) {
    WriteIni(
        "[Settings]\nCheckProcess=2\nCheckProcessSeconds=1\n"
        "[Process0]\nCommandLine=" +
        SlotCommand("again", "exit") + "\nRestart=Yes\n");
    InstallAndStart();
    ASSERT_TRUE(WaitFor([&] { return CountLogged("Restarted process 0") >= 2; }))
        << ReadText(LogPath());
    std::vector<long> times;
    long serviceStart = -1;
    for (const auto& [time, message] : TimedEntries(ReadText(LogPath()))) {
        // An install entry resets the mark, so the first entry equal to the program path after the
        // last install starts the count.
        if (message == "Service kvTaskServ installed") {
            serviceStart = -1;
        } else if (serviceStart < 0 && message == Program()) {
            serviceStart = time;  // the service's run begins after the install's
        }
        if (message == "Restarted process 0") {
            times.push_back(time);
        }
    }
    ASSERT_GE(times.size(), 2u);
    ASSERT_GE(serviceStart, 0);
    // The bound is 119 rather than 120 because stamps are whole seconds. For example, a start at
    // :00.9 stamped :00 and a restart at 2:00.2 stamped 2:00 give 120, and truncation can make a
    // real interval of 120 seconds read as 119.
    EXPECT_GE(times[0] - serviceStart, 119);
    EXPECT_GE(times[1] - times[0], 119);

    // Both intervals 0: nothing is watched, longer than the default interval.
    ASSERT_TRUE(StopService());
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }));
    WriteIni(
        "[Settings]\nCheckProcess=0\nCheckProcessSeconds=0\n"
        "[Process0]\nCommandLine=" +
        SlotCommand("unwatched", "exit") + "\nRestart=Yes\n");
    // Counted before the start, so restarts logged by the earlier run are not taken for this
    // run's.
    const int restarts = CountLogged("Restarted process 0");
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(WaitFor([&] { return StartsOf("unwatched").size() == 1; }));
    const ULONGLONG started = GetTickCount64();
    ASSERT_TRUE(WaitFor([&] { return GetTickCount64() - started > 700 * 1000; }));
    EXPECT_EQ(CountLogged("Restarted process 0"), restarts);
    EXPECT_EQ(StartsOf("unwatched").size(), 1u);
}

}  // namespace

}  // namespace kvts_test
