/*
 * Tests of the service's log writer. They cover how one line is formatted: a day-first stamp and
 * one byte per character. They also cover how lines are appended without keeping the file open,
 * how messages are cut, how detail levels filter lines, when lines are mirrored to the event log,
 * how the log is rotated by size, and how console logging falls back to standard output. Most
 * tests use the LogFolder fixture: its folder_ and log_ name the files, LogText reads the log
 * back, and kStamp is the stamp that FixedLocalTime produces.
 */
#include "log_fixture.h"
#include "log_line_format.h"

#include <vector>

namespace kvws::testing {
namespace {

// Every field is padded to two digits and the day comes before the month. Here day 1 and month 12
// give "01/12", and second 9 gives ":09".
TEST(LogLineFormat, PutsTheDayFirstAndPadsEveryField) {
    SYSTEMTIME time{};
    time.wYear = 2027;
    time.wMonth = 12;
    time.wDay = 1;
    time.wHour = 23;
    time.wMinute = 0;
    time.wSecond = 9;
    EXPECT_EQ(FormatLogLine(time, u"INIT: InitAllThreads"),
              "01/12/2027 23:00:09 INIT: InitAllThreads\n");
}

TEST(LogLineFormat, WritesEachCharacterAsOneByteAndMarksTheOnesItCannotHold) {
    SYSTEMTIME time{};
    FixedLocalTime(&time);
    // U+00E9 fits in one byte and is written as 0xE9. U+20AC does not fit, so it becomes '?'.
    EXPECT_EQ(FormatLogLine(time, u"caf\u00e9 \u20ac"), std::string(kStamp) + "caf\xe9 ?\n");
}

using ServiceLogFile = LogFolder;

TEST_F(ServiceLogFile, AppendsOneLinePerCallAndHoldsNoFileOpen) {
    LogLine(u"INIT: Config: %s@%s Disk: %s", u"pc1", u"10.1.1.1", u"10");
    // The first line is removed before the next call. The expected text holds only the two later
    // lines, so each call must reopen or recreate the file rather than write through a handle kept
    // from the first call.
    std::filesystem::remove(folder_ / "kvWinServ.log");
    LogLine(u"KVWINSERVE_READY");
    LogLine(u"tEVT: GetRQ_ERR - %s", u"ZQSDB_ERR_INVALID_WAITEVT");
    EXPECT_EQ(LogText(), std::string(kStamp) + "KVWINSERVE_READY\n" + kStamp +
                             "tEVT: GetRQ_ERR - ZQSDB_ERR_INVALID_WAITEVT\n");
}

TEST_F(ServiceLogFile, CutsAMessageTo511Characters) {
    std::u16string longText(700, u'x');
    // 700 characters go in, and only 511 come out before the newline.
    LogLine(u"%s", longText.c_str());
    EXPECT_EQ(LogText(), std::string(kStamp) + std::string(511, 'x') + "\n");
}

TEST_F(ServiceLogFile, LosesTheLineWhenTheFolderIsMissing) {
    std::u16string missing = kv::ToUtf16((folder_ / "gone" / "kvWinServ.log").string());
    // When the log points into a folder that does not exist, the line is dropped and the folder is
    // not created.
    SetLogPaths(missing.c_str(), old_.c_str());
    LogLine(u"INIT: lost");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "gone"));
}

TEST_F(ServiceLogFile, WritesDetailLinesUpToTheLogLevel) {
    struct Case {
        DWORD level;
        std::string expected;
    };
    // Each level admits the detail lines up to itself: kLogAlways at 0, kLogProgress from 1, and
    // kLogBlocks from 2.
    const std::vector<Case> cases = {
        {0, "always\n"},
        {1, "always\nprogress\n"},
        {2, "always\nprogress\nblock\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(folder_ / "kvWinServ.log");
        SetLogLevel(c.level);
        LogDetailLine(kLogAlways, u"always");
        LogDetailLine(kLogProgress, u"progress");
        LogDetailLine(kLogBlocks, u"block");
        std::string text = LogText();
        std::string withoutStamps;
        // Every stamp is 20 characters, for example "01/12/2027 23:00:09 " (10 + 1 + 8 + 1). The
        // substring keeps each message and its newline.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            withoutStamps += text.substr(at + 20, end + 1 - at - 20);
            at = end + 1;
        }
        EXPECT_EQ(withoutStamps, c.expected) << "level " << c.level;
    }
}

// Holds the texts the mirror hook receives. It is cleared before each case, so its size counts the
// entries for that case alone.
std::vector<std::u16string> g_mirrored;
void RecordMirror(HANDLE, const WCHAR* message) {
    g_mirrored.emplace_back(message);
}

TEST_F(ServiceLogFile, MirrorsIntoTheEventLogOnlyWhenOnAndOpened) {
    // The hooks replace local time and the event-log write, so mirrored lines land in g_mirrored.
    SetLogHooks({FixedLocalTime, RecordMirror});
    HANDLE opened = reinterpret_cast<HANDLE>(0x40);
    struct Case {
        bool on;
        HANDLE handle;
        size_t entries;
    };
    // A line is mirrored only when the mirror is on and the handle is neither INVALID_HANDLE_VALUE
    // nor null.
    const Case cases[] = {
        {false, opened, 0},
        {true, INVALID_HANDLE_VALUE, 0},
        {true, nullptr, 0},
        {true, opened, 1},
    };
    for (const Case& c : cases) {
        g_mirrored.clear();
        SetLogMirror(c.on, c.handle);
        LogLine(u"INIT: State: %s", u"QM_STATEMAN_NO");
        ASSERT_EQ(g_mirrored.size(), c.entries);
    }
    // Only the last case leaves an entry. The entry is the formatted message without the stamp.
    EXPECT_EQ(g_mirrored[0], u"INIT: State: QM_STATEMAN_NO");
}

class LogRotation : public LogFolder {
protected:
    void WriteLogOfSize(size_t bytes) {
        std::ofstream(folder_ / "kvWinServ.log", std::ios::binary) << std::string(bytes, 'a');
    }
    // The banner that rotation writes: the stamp, then the version line.
    const std::string header_ = std::string(kStamp) + "---- 2.3.7.0 --------------------------\n";
};

// A log of exactly 1048576 bytes is not rotated. The banner is simply appended.
TEST_F(LogRotation, KeepsALogOfExactlyOneMebibyte) {
    WriteLogOfSize(1048576);
    RotateLog();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "kvWinServ.old"));
    EXPECT_EQ(LogText(), std::string(1048576, 'a') + header_);
}

// One byte over the limit moves the whole log to kvWinServ.old and overwrites the "previous" text
// there. The new log holds the banner and a "Logfile Rotated" line.
TEST_F(LogRotation, MovesALargerLogAsideAndReplacesAnOldOne) {
    std::ofstream(folder_ / "kvWinServ.old") << "previous";
    WriteLogOfSize(1048577);
    RotateLog();
    EXPECT_EQ(std::filesystem::file_size(folder_ / "kvWinServ.old"), 1048577u);
    EXPECT_EQ(LogText(), header_ + kStamp + "Logfile Rotated\n");
}

// With no log present, rotation only creates it with the banner.
TEST_F(LogRotation, StartsAMissingLogWithTheHeader) {
    RotateLog();
    EXPECT_EQ(LogText(), header_);
}

using ConsoleLog = LogFolder;

TEST_F(ConsoleLog, AppendsToTheLogItWasGiven) {
    ::testing::internal::CaptureStdout();
    // When the log it is given can be written, nothing goes to standard output.
    ConsoleLogTo(log_.c_str(), u"SRVMGR_install: CreateService successful");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(LogText(), std::string(kStamp) + "SRVMGR_install: CreateService successful\n");
}

TEST_F(ConsoleLog, PrintsTheLineWhenTheLogCannotBeOpenedOrFound) {
    std::u16string missing = kv::ToUtf16((folder_ / "gone" / "kvWinServ.log").string());
    // A null path and a path inside a missing folder both lead to the stamped line being printed
    // instead.
    for (const WCHAR* path : {static_cast<const WCHAR*>(nullptr), missing.c_str()}) {
        ::testing::internal::CaptureStdout();
        ConsoleLogTo(path, u"SRVMGR_forcesrvip: Invalid Input");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  std::string(kStamp) + "SRVMGR_forcesrvip: Invalid Input\n");
    }
}

}  // namespace
}  // namespace kvws::testing
