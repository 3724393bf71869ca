// The schedules follow the machine clock, not the host's: on a machine whose
// clock runs years ahead of or behind the host's, "now" and the next moment
// come from the machine's calendar.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>

#include <ctime>

#include "prepost_next.h"
#include "schedule_calendar.h"
#include "zone_scope.h"

namespace {

using kv::testing::MachineOptions;
using kv::testing::TestMachine;
using kvschedule_test::At;
using kvschedule_test::ZoneScope;

// Far more than the test can take; the machine clock runs at the host's rate.
constexpr int64_t kGenerousSeconds = 600;
constexpr int64_t kYear = 365LL * 24 * 3600;

struct ClockCase {
    const char* name;
    const char* start;  // the machine clock's start (UTC)
    int64_t startSeconds;
    kvschedule::PrePostTime time;
    kvschedule::CivilDate today;
    int64_t firstDue;  // the moment of today's due date
    int64_t next;      // the moment after it
};

TEST(ScheduleFormatMachineClock, NowAndNextMomentFollowTheMachineClock) {
    ZoneScope zone("UTC");
    const ClockCase cases[] = {
        {"ahead, across a year end",
         "2031-12-31 23:59:30",
         At(2031, 12, 31, 23, 59, 0) + 30,
         {0, 0, "D", 0},
         {2031, 12, 31},
         At(2031, 12, 31, 0, 0, 0),
         At(2032, 1, 1, 0, 0, 0)},
        {"ahead, across a month end",
         "2031-04-30 20:00:00",
         At(2031, 4, 30, 20, 0, 0),
         {9, 30, "M", 31},
         {2031, 4, 30},
         At(2031, 4, 30, 9, 30, 0),
         At(2031, 5, 31, 9, 30, 0)},
        {"behind",
         "2011-08-05 12:00:00",
         At(2011, 8, 5, 12, 0, 0),
         {14, 30, "D", 0},
         {2011, 8, 5},
         At(2011, 8, 5, 14, 30, 0),
         At(2011, 8, 6, 14, 30, 0)},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine machine(MachineOptions{.clockStart = c.start, .startHost = false});
        const int64_t now = kvschedule::MachineNow();
        EXPECT_GE(now, c.startSeconds);
        EXPECT_LE(now, c.startSeconds + kGenerousSeconds);
        const int64_t host = static_cast<int64_t>(std::time(nullptr));
        EXPECT_GT(now > host ? now - host : host - now, kYear);

        const auto parts = kvschedule::SplitLocal(kvschedule::MinuteOf(now));
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->date.year, c.today.year);
        EXPECT_EQ(parts->date.month, c.today.month);
        EXPECT_EQ(parts->date.day, c.today.day);
        const kvschedule::PrePostCalendar calendar(c.time, kvschedule::MinuteOf(now), parts->date);
        const kvschedule::CivilDate due = calendar.FirstDueDate();
        EXPECT_EQ(calendar.At(due), c.firstDue);
        std::vector<std::optional<int64_t>> clamped;
        EXPECT_EQ(calendar.At(calendar.NextDate(due, clamped)), c.next);
    }
}

}  // namespace
