// Step 3 of the story: a one-time backup scheduled for the next half hour
// through the main window's Backup link, the backup-type dialog's Schedule
// Backup and the schedule dialog; the runner takes the new schedule.
#include <win32/time.h>

#include <cstdio>
#include <string>

#include "client_story.h"

namespace kvclient::demo {
namespace {

// Places in the agent's windows (English layout).
constexpr int kMainBackupLink[] = {48, 76};
constexpr int kScheduleBackupButton[] = {57, 361};
constexpr int kDateChoice[] = {160, 144};
constexpr int kHourChoice[] = {118, 198};
constexpr int kMinuteChoice[] = {195, 198};
constexpr int kScheduleOk[] = {-60, -23};

// The next half hour after the machine's local now.
struct HalfHour {
    SYSTEMTIME day{};  // the date of the moment
    bool tomorrow = false;
    int hour = 0;
    int minute = 0;
    int secondsAway = 0;
};

HalfHour NextHalfHour() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    HalfHour next;
    next.hour = now.wHour;
    next.minute = now.wMinute < 30 ? 30 : 0;
    if (next.minute == 0) {
        next.hour = (next.hour + 1) % 24;
        next.tomorrow = next.hour == 0;
    }
    next.secondsAway = ((next.minute == 30 ? 30 : 60) - now.wMinute) * 60 - now.wSecond;
    next.day = now;
    if (next.tomorrow) {
        // The next day's date, through the machine's own calendar.
        FILETIME time{};
        SystemTimeToFileTime(&now, &time);
        uint64_t value = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        value += 24ull * 3600 * 10000000;
        time.dwLowDateTime = static_cast<DWORD>(value);
        time.dwHighDateTime = static_cast<DWORD>(value >> 32);
        FileTimeToSystemTime(&time, &next.day);
    }
    return next;
}

}  // namespace

void ClientStory::ScheduleOneTimeBackup() {
    const int setBefore = CountRunnerLogged("TASK_SCHED: BSI Schedule Config File Found");
    ScreenWindow main;
    if (ShownWindows(kMainWindow).empty()) {
        ASSERT_TRUE(OpenAgentWindow()) << AgentLog();
    }
    ASSERT_TRUE(WaitForWindow(kMainWindow, &main));
    ScreenWindow choose;
    ASSERT_TRUE(
        ClickToOpen(main, kMainBackupLink[0], kMainBackupLink[1], kBackupTypeWindow, &choose))
        << "no backup-type dialog\n"
        << AgentLog();
    const std::string title = "^Schedule Backup$";
    ScreenWindow schedule;
    ASSERT_TRUE(
        ClickToOpen(choose, kScheduleBackupButton[0], kScheduleBackupButton[1], title, &schedule))
        << "no schedule dialog\n"
        << AgentLog();
    Tell("Backup, then Schedule Backup");
    const HalfHour next = NextHalfHour();
    // Each notch of the wheel over a choice takes its next item: the date's
    // first is today, the hours' 00, the minutes' :00.
    ASSERT_TRUE(ScrollDownIn(schedule, kDateChoice[0], kDateChoice[1], next.tomorrow ? 1 : 0));
    ASSERT_TRUE(ScrollDownIn(schedule, kHourChoice[0], kHourChoice[1], next.hour));
    ASSERT_TRUE(ScrollDownIn(schedule, kMinuteChoice[0], kMinuteChoice[1], next.minute / 30));
    char moment[32];
    std::snprintf(moment, sizeof moment, "%02d:%02d", next.hour, next.minute);
    Tell(std::string(next.tomorrow ? "tomorrow" : "today") + " at " + moment + ", one time (" +
         std::to_string(next.secondsAway / 60) + " minutes of machine time from now)");
    MovePointerAway();
    KeepScreen("client-3-schedule.png",
               std::string("the schedule dialog at ") + moment + ", one time, before OK");
    ASSERT_TRUE(ClickIn(schedule, kScheduleOk[0], kScheduleOk[1]));
    ASSERT_TRUE(AnswerInformationBox()) << "no box after OK\n" << AgentLog();
    ASSERT_TRUE(WaitUntilGone(title)) << AgentLog();
    Tell("OK: \"Backup schedule saved.\"");

    char line[32];
    std::snprintf(line, sizeof line, "%02u:%02u:%04u:%02d:%02d:OTB\r\n",
                  static_cast<unsigned>(next.day.wDay), static_cast<unsigned>(next.day.wMonth),
                  static_cast<unsigned>(next.day.wYear), next.hour, next.minute);
    scheduledLine_ = line;
    ASSERT_EQ(ReadText(ScheduleFile()), scheduledLine_) << AgentLog();
    // The agent's reload makes the runner read the file and set its timer.
    ASSERT_TRUE(WaitFor(
        [&] {
            return CountRunnerLogged("TASK_SCHED: BSI Schedule Config File Found") > setBefore &&
                   RunnerLog().find("TASK_SCHED: Set BSI Schedule Date Time - ") !=
                       std::string::npos;
        },
        36000))
        << "the runner did not take the schedule\n"
        << RunnerLog();
    const std::string log = RunnerLog();
    const size_t set = log.rfind("TASK_SCHED: Set BSI Schedule Date Time - ");
    Tell("ScheduleCfg holds " + scheduledLine_.substr(0, scheduledLine_.size() - 2) +
         "; the runner: \"" + log.substr(set, log.find('\r', set) - set) + "\"");
    MovePointerAway();
}

}  // namespace kvclient::demo
