// The machine's time zone with daylight saving: the layer's local times, the C
// library's of every program of the machine, and the machine clock across
// reboots.
#include <gtest/gtest.h>
#include <kvtest/berlin_times.h>
#include <kvtest/child_watch.h>
#include <kvtest/service_manager.h>
#include <kvtest/test_machine.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <win32/machine.h>
#include <win32/windows.h>

#include <filesystem>
#include <string>
#include <vector>

using kv::testing::ChildArgv;
using kv::testing::kBerlinIni;
using kv::testing::MachineOptions;
using kv::testing::ReadText;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

namespace {

constexpr auto& kBerlin = kv::testing::kBerlinTimes;
using BerlinCase = kv::testing::BerlinCase;

constexpr uint64_t kEpochTicks = 116444736000000000ull;

uint64_t Ticks(const FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

FILETIME FromUnix(int64_t seconds) {
    uint64_t t = kEpochTicks + static_cast<uint64_t>(seconds) * 10000000ull;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

int64_t UnixOf(const char* utc) {
    int64_t seconds = kv::testing::UtcSecondsOf(utc);
    EXPECT_GE(seconds, 0) << utc;
    return seconds;
}

uint64_t MachineNow() {
    FILETIME f;
    GetSystemTimeAsFileTime(&f);
    return Ticks(f);
}

std::string Text(const SYSTEMTIME& s) {
    char text[64];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", s.wYear, s.wMonth, s.wDay,
             s.wHour, s.wMinute, s.wSecond);
    return text;
}

std::string Text(const tm& t) {
    return kv::testing::TimeText(t);
}

// The machine's zone as a program outside the layer sees it: `date` run by
// the shell for every instant of the table, started with `how`.
std::string DatesCommand(const std::string& out) {
    std::string command = "for s in";
    for (const BerlinCase& c : kBerlin) {
        command += " " + std::to_string(UnixOf(c.utc));
    }
    return command + "; do date -d @$s '+%F %T'; done > " + out;
}

std::string ExpectedDates() {
    std::string text;
    for (const BerlinCase& c : kBerlin) {
        text += std::string(c.local) + "\n";
    }
    return text;
}

}  // namespace

TEST(TimeZone, BerlinLocalTimesAcrossBothChangesAgreeInTheLayerAndTheCLibrary) {
    TestMachine machine(MachineOptions{.extraIni = kBerlinIni, .startHost = false});
    for (const BerlinCase& c : kBerlin) {
        SCOPED_TRACE(c.utc);
        int64_t utc = UnixOf(c.utc);
        FILETIME instant = FromUnix(utc);
        FILETIME localFt;
        SYSTEMTIME local;
        ASSERT_TRUE(FileTimeToLocalFileTime(&instant, &localFt));
        ASSERT_TRUE(FileTimeToSystemTime(&localFt, &local));
        EXPECT_EQ(Text(local), c.local);

        // The C library of this program of the machine agrees.
        time_t t = static_cast<time_t>(utc);
        tm parts{};
        ASSERT_NE(localtime_r(&t, &parts), nullptr);
        EXPECT_EQ(Text(parts), c.local);

        // Back to UTC: a local time that occurs twice is the earlier instant,
        // as mktime takes it in summer time.
        FILETIME back;
        ASSERT_TRUE(LocalFileTimeToFileTime(&localFt, &back));
        tm again = parts;
        again.tm_isdst = c.repeated ? 1 : -1;
        int64_t mk = mktime(&again);
        EXPECT_EQ(Ticks(back), Ticks(FromUnix(mk)));
        if (!c.repeated) {
            EXPECT_EQ(mk, utc);
        }
    }
}

TEST(TimeZone, GetLocalTimeAndTheTimeTextsFollowSummerAndWinterTime) {
    struct Case {
        const char* start;  // machine clock start, UTC
        WORD hour;
    } cases[] = {{"2026-03-29 00:59:00", 1},
                 {"2026-03-29 01:00:00", 3},
                 {"2026-10-25 00:59:00", 2},
                 {"2026-10-25 01:00:00", 2},
                 {"2026-10-25 02:00:00", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        TestMachine machine(
            MachineOptions{.clockStart = c.start, .extraIni = kBerlinIni, .startHost = false});
        SYSTEMTIME local;
        GetLocalTime(&local);
        EXPECT_EQ(local.wHour, c.hour);
        WCHAR text[32];
        ASSERT_GT(
            GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT, nullptr, u"HH", text, 32),
            0);
        EXPECT_EQ(kv::ToUtf8(text), (c.hour < 10 ? "0" : "") + std::to_string(c.hour));
    }
}

TEST(TimeZone, ProgramsOutsideTheLayerGetTheMachinesZone) {
    TestMachine machine(MachineOptions{.extraIni = kBerlinIni, .startHost = false});

    // Started by CreateProcessW with an environment of the caller's own that
    // names no zone.
    std::string out = machine.Root() + "/dates-created.txt";
    std::u16string line = kv::ToUtf16("/bin/sh -c \"" + DatesCommand(out) + "\"");
    const char16_t block[] = u"PATH=/usr/bin:/bin\0";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, const_cast<char16_t*>(block), nullptr,
                               &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(ReadText(out), ExpectedDates());

    // Started by winsim exec, from an environment that names another zone.
    if (geteuid() != 0) {
        GTEST_SKIP() << "winsim exec as LocalSystem needs root";
    }
    out = machine.Root() + "/dates-exec.txt";
    const char* previous = getenv("TZ");
    std::string kept = previous != nullptr ? previous : "";
    setenv("TZ", "America/New_York", 1);
    int status = machine.RunAs("LocalSystem", {"/bin/sh", "-c", DatesCommand(out)});
    setenv("TZ", kept.c_str(), 1);
    tzset();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadText(out), ExpectedDates());
}

// argv: "reboot" or "shutdown"; asks the machine with the privilege enabled.
KV_TEST_CHILD(zone_shut_down) {
    return kv::testing::AskMachineToShutDown(argv[0]);
}

TEST(TimeZone, AFastMachineClockNeverRunsBackAcrossAReboot) {
    TestMachine machine(MachineOptions{.clockRate = 50, .clockStart = "2026-03-04 13:05:09"});
    auto now = MachineNow;
    uint64_t start = now();
    // A minute of machine time, then a power cut.
    Sleep(60000);
    uint64_t beforeCut = now();
    ASSERT_GE(beforeCut - start, 600000000u);
    machine.KillHost();
    ASSERT_TRUE(machine.StartHost());
    uint64_t afterCut = now();
    EXPECT_GE(afterCut, beforeCut);

    // Another minute, then an orderly shut-down and a boot.
    Sleep(60000);
    uint64_t beforeShutdown = now();
    if (geteuid() != 0) {
        GTEST_SKIP() << "the shut-down as LocalSystem needs root";
    }
    ASSERT_EQ(machine.RunAs("LocalSystem", ChildArgv("zone_shut_down", {"shutdown"})), 0);
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(machine.Root() + "/running"); }));
    machine.KillHost();
    ASSERT_TRUE(machine.StartHost());
    EXPECT_GE(now(), beforeShutdown);

    // A reboot asked by a program: the host starts the machine again itself.
    Sleep(60000);
    uint64_t beforeReboot = now();
    std::string clockBefore = ReadText(machine.Root() + "/clock");
    ASSERT_EQ(machine.RunAs("LocalSystem", ChildArgv("zone_shut_down", {"reboot"})), 0);
    ASSERT_TRUE(WaitFor([&] {
        std::string text = ReadText(machine.Root() + "/clock");
        return !text.empty() && text != clockBefore;
    }));
    KvMachineReload();
    EXPECT_GE(now(), beforeReboot);
}

// The host records the machine time ahead of the clock from its loop; a host
// held up (here stopped outright) for longer than that lead records nothing,
// yet a time a program read meanwhile still bounds the next boot's start.
TEST(TimeZone, AFastMachineClockNeverRunsBackAcrossAPowerCutWhileTheHostIsHeldUp) {
    TestMachine machine(MachineOptions{.clockRate = 50, .clockStart = "2026-03-04 13:05:09"});
    ASSERT_EQ(kill(machine.HostPid(), SIGSTOP), 0);
    // Eight seconds of wall time: well past the host's lead of five.
    Sleep(400000);
    uint64_t beforeCut = MachineNow();
    machine.KillHost();
    ASSERT_TRUE(machine.StartHost());
    EXPECT_GE(MachineNow(), beforeCut);
}
