// ZQSDB_FTasSec and ZQSDB_progress on the machine clock: seconds since 1601,
// and the local "time, date" text in the machine's zone and formats.
#include <kvStateDb.h>

#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <string>

namespace {

using kv::testing::MachineOptions;
using kv::testing::TestMachine;

FILETIME FileTimeOf(ULONGLONG units) {
    return {static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

ULONGLONG Units(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// 2026-03-04 13:05:09 UTC; the machine's zone is two hours east. Its clock
// crawls (a machine second lasts a thousand real ones), so readings in one
// test fall in the same machine second.
MachineOptions StillMachine() {
    return MachineOptions{.clockRate = 0.001,
                          .clockStart = "2026-03-04 13:05:09",
                          .extraIni = "[Machine]\nUtcOffsetMinutes=120\n",
                          .startHost = false};
}

ULONGLONG StartOfStillMachine() {
    SYSTEMTIME utc{2026, 3, 0, 4, 13, 5, 9, 0};
    FILETIME time;
    EXPECT_TRUE(SystemTimeToFileTime(&utc, &time));
    return Units(time);
}

TEST(ClockText, FileTimesBecomeWholeSeconds) {
    const std::pair<ULONGLONG, ULONGLONG> cases[] = {
        {0, 0},
        {9'999'999, 0},
        {10'000'000, 1},
        {116444736000000000ull, 11644473600ull},  // 1970-01-01
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull / 10'000'000},
    };
    for (const auto& [units, seconds] : cases) {
        const FILETIME time = FileTimeOf(units);
        EXPECT_EQ(ZQSDB_FTasSec(&time, nullptr), seconds) << units;
    }
}

TEST(ClockText, NoFileTimeReadsTheMachineClock) {
    TestMachine machine(StillMachine());
    EXPECT_EQ(ZQSDB_FTasSec(nullptr, nullptr), StartOfStillMachine() / 10'000'000);
}

TEST(ClockText, TextIsTheLocalTimeThenTheShortDate) {
    TestMachine machine(StillMachine());
    const FILETIME moment = FileTimeOf(StartOfStillMachine());
    WCHAR text[ZQSDB_TEXT_CHARS] = u"junk";
    EXPECT_EQ(ZQSDB_FTasSec(&moment, text), StartOfStillMachine() / 10'000'000);
    EXPECT_EQ(std::u16string(text), u"3:05:09 PM, 3/4/2026");
    WCHAR now[ZQSDB_TEXT_CHARS];
    ZQSDB_FTasSec(nullptr, now);
    EXPECT_EQ(std::u16string(now), u"3:05:09 PM, 3/4/2026");
}

TEST(ClockText, ProgressCountsElapsedTimeOnTheMachineClock) {
    TestMachine machine(StillMachine());
    const ULONGLONG now = StartOfStillMachine() / 10'000'000;
    DWORD percent = 0;
    WCHAR elapsed[ZQSDB_TEXT_CHARS];
    WCHAR remaining[ZQSDB_TEXT_CHARS];
    EXPECT_EQ(0u, ZQSDB_progress(now - 7500, 9000, 7500, &percent, elapsed, remaining, 0));
    EXPECT_EQ(percent, 83u);
    EXPECT_EQ(std::u16string(elapsed), u"02:05");
    EXPECT_EQ(std::u16string(remaining), u"00:25");
    // A start after now (the clock was set back): no time has elapsed.
    EXPECT_EQ(0u, ZQSDB_progress(now + 3600, 9000, 7500, &percent, elapsed, remaining, 1));
    EXPECT_EQ(std::u16string(elapsed), u"00:00:00");
    EXPECT_EQ(std::u16string(remaining), u"--:--:--");
}

}  // namespace
