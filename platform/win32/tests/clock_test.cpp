// The machine clock: rate, agreement between processes, and the local texts.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <time.h>
#include <win32/windows.h>

#include <string>

using kv::testing::MachineOptions;
using kv::testing::TestMachine;

namespace {

// Joins the two 32-bit halves into one count of 100 ns units; for example high 1 and low 0 give
// 4294967296.
uint64_t Ticks(const FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Host monotonic time, independent of the machine clock, so it measures the real time a machine
// wait took whatever the clock rate is.
double WallSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Text(const WCHAR* s) {
    return kv::ToUtf8(s);
}

}  // namespace

// Prints the machine's GetSystemTimeAsFileTime.
KV_TEST_CHILD(print_machine_time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The count is printed in decimal on its own line so the parent can parse it with strtoull.
    printf("%llu\n", static_cast<unsigned long long>(Ticks(now)));
    return 0;
}

// With clockRate 50, machine time runs fifty times faster than wall time: a 60 s machine wait
// should take 60 / 50 = 1.2 s of wall time.
TEST(MachineClock, AtRateFiftyASixtySecondWaitPassesSixtyMachineSecondsInLittleWallTime) {
    TestMachine machine(MachineOptions{.clockRate = 50});
    // The event is manual-reset and never signalled, so the wait below can only end by timing out.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KvTestNever");
    ASSERT_NE(never, nullptr);
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    ULONGLONG tickBefore = GetTickCount64();
    double wallBefore = WallSeconds();
    EXPECT_EQ(WaitForSingleObject(never, 60000), static_cast<DWORD>(WAIT_TIMEOUT));
    double wall = WallSeconds() - wallBefore;
    GetSystemTimeAsFileTime(&after);
    // The machine clock must advance at least the 60 s waited but less than double that.
    EXPECT_GE(Ticks(after) - Ticks(before), 600000000u);  // 60 s in 100 ns units
    EXPECT_LT(Ticks(after) - Ticks(before), 1200000000u);
    EXPECT_GE(GetTickCount64() - tickBefore, 60000u);
    EXPECT_LT(wall, 10.0);  // 1.2 s at this rate
    // The lower bound of 1 s shows the wait really lasted rather than returning at once.
    EXPECT_GE(wall, 1.0);

    // Sleep follows the same clock.
    GetSystemTimeAsFileTime(&before);
    // At rate 50, 5000 machine ms is about 0.1 s of wall time, yet the file time must still
    // advance 5e7 ticks.
    Sleep(5000);
    GetSystemTimeAsFileTime(&after);
    EXPECT_GE(Ticks(after) - Ticks(before), 50000000u);
}

TEST(MachineClock, EveryProcessOfTheMachineReadsTheSameClock) {
    // The clock starts in 2031, so a child reading any clock other than the machine's would fall
    // outside the parent's before/after window.
    TestMachine machine(MachineOptions{.clockRate = 20, .clockStart = "2031-05-06 07:08:09"});
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, &inheritable, 0));
    // Only the write end is inherited; the read end is made non-inheritable so the child holds no
    // copy of it.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    std::u16string line = kv::testing::ChildCommandLine("print_machine_time");
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = w;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    // Closing the parent's write end leaves the child as the only writer, so ReadFile returns once
    // the child exits even if it wrote nothing.
    CloseHandle(w);
    char buf[64] = {};
    DWORD n = 0;
    // One byte is kept free so buf stays NUL-terminated for strtoull.
    ASSERT_TRUE(ReadFile(r, buf, sizeof(buf) - 1, &n, nullptr));
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetSystemTimeAsFileTime(&after);
    uint64_t child = strtoull(buf, nullptr, 10);
    EXPECT_GE(child, Ticks(before));
    EXPECT_LE(child, Ticks(after));
    SYSTEMTIME st;
    // The parent's own time must be in May 2031, showing clockStart took effect.
    FileTimeToSystemTime(&before, &st);
    EXPECT_EQ(st.wYear, 2031);
    EXPECT_EQ(st.wMonth, 5);
    CloseHandle(r);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(MachineClock, LocalTimeAndItsTextsFollowTheMachinesZoneAndLocale) {
    // UtcOffsetMinutes=120 puts local time two hours ahead of the 13:05:09 UTC start, so the local
    // hour below is 15.
    TestMachine machine(MachineOptions{.clockStart = "2026-03-04 13:05:09",
                                       .extraIni = "[Machine]\nUtcOffsetMinutes=120\n",
                                       .startHost = false});
    SYSTEMTIME local;
    GetLocalTime(&local);
    EXPECT_EQ(local.wYear, 2026);
    EXPECT_EQ(local.wMonth, 3);
    EXPECT_EQ(local.wDay, 4);
    EXPECT_EQ(local.wHour, 15);
    EXPECT_EQ(local.wDayOfWeek, 3);  // a Wednesday

    // The field order is year, month, dayOfWeek, day, hour, minute, second, milliseconds, so this
    // is 2026-03-04 15:05:09.
    SYSTEMTIME t{2026, 3, 0, 4, 15, 5, 9, 0};
    WCHAR text[64];
    // The formatters return the number of characters written including the terminator, so any
    // value above 0 means success.
    ASSERT_GT(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, text, 64), 0);
    EXPECT_EQ(Text(text), "3/4/2026");
    ASSERT_GT(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, nullptr, text, 64), 0);
    EXPECT_EQ(Text(text), "Wednesday, March 4, 2026");
    ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, text, 64), 0);
    EXPECT_EQ(Text(text), "3:05:09 PM");
    ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &t, nullptr, text, 64), 0);
    EXPECT_EQ(Text(text), "3:05 PM");
    // An explicit picture with a quoted colon; HH is the 24-hour form, so 15 stays 15 instead of 3
    // PM.
    ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, u"HH':'mm", text, 64), 0);
    EXPECT_EQ(Text(text), "15:05");
    // A null buffer with size 0 asks for the size needed: "2026-03-04" is 10 characters plus the
    // terminator, which is 11.
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, u"yyyy-MM-dd", nullptr, 0), 11);
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, u"yyyy-MM-dd", text, 5), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    FILETIME utc, back;
    ASSERT_TRUE(SystemTimeToFileTime(&t, &utc));
    FILETIME localFt;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &localFt));
    // Two hours is 7200 s × 10,000,000 ticks per second = 72,000,000,000.
    EXPECT_EQ(Ticks(localFt) - Ticks(utc), 72000000000u);  // two hours
    ASSERT_TRUE(LocalFileTimeToFileTime(&localFt, &back));
    EXPECT_EQ(Ticks(back), Ticks(utc));
    // February 30 does not exist, so conversion to a file time is refused.
    SYSTEMTIME bad{2026, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &utc));
}

TEST(MachineClock, CalendarConversionsAgreeAtKnownInstants) {
    // Each instant is a midnight with whole seconds, so a round trip must give back exactly the
    // same ticks. Weekday 0 is Sunday; 1601-01-01 is a Monday. The 2000-02-29 case exercises the
    // leap rule for a year divisible by 400.
    struct Case {
        uint64_t ticks;
        WORD year, month, day, weekday, hour, minute, second;
    } cases[] = {
        {0, 1601, 1, 1, 1, 0, 0, 0},
        {116444736000000000ull, 1970, 1, 1, 4, 0, 0, 0},
        {125911584000000000ull, 2000, 1, 1, 6, 0, 0, 0},
        {125962560000000000ull, 2000, 2, 29, 2, 0, 0, 0},
        {132223104000000000ull, 2020, 1, 1, 3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // FILETIME holds the low half first, then the high half, taken by truncating and by
        // shifting right 32 bits.
        FILETIME f{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
        SYSTEMTIME s;
        ASSERT_TRUE(FileTimeToSystemTime(&f, &s));
        EXPECT_EQ(s.wYear, c.year);
        EXPECT_EQ(s.wMonth, c.month);
        EXPECT_EQ(s.wDay, c.day);
        EXPECT_EQ(s.wDayOfWeek, c.weekday) << c.year;
        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&s, &back));
        EXPECT_EQ(Ticks(back), c.ticks);
    }
}
