// Reading the backup schedule file at load time and the once-a-minute check.
#include "backup_schedule.h"
#include "zone_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvta::BackupType;
using kvta::FileState;
using kvta::StoredFile;
using kvta_test::At;
using kvta_test::ScopedZone;
using Lines = std::vector<std::string>;

// Expected log lines shared by the load cases; these are exact strings compared whole.
constexpr const char* kFound = "TASK_SCHED: BSI Schedule Config File Found";
constexpr const char* kInvalidLine = "TASK_SCHED: Invalid BSI Config File";
constexpr const char* kInvalidFile = "TASK_SCHED: Invalid BSI Schedule Config File";
constexpr const char* kNotStarted = "TASK_SCHED: BSI EvtTimer Not Started";
constexpr const char* kLapsed = "TASK_SCHED: Invalid BSI Schedule Date Time - Schedule Lapsed";
// The Set line carries the parsed moment, so every valid case below uses 14:30 on 5 Aug 2011.
constexpr const char* kSet1430 = "TASK_SCHED: Set BSI Schedule Date Time - 05 Aug 2011 02:30 PM";

// Builds UTF-16 from ASCII: the byte order mark, then each character with a zero byte on the
// matching side. For example, "A" little-endian gives FF FE 41 00.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
        if (bigEndian)
            out += '\0';
        out += c;
        if (!bigEndian)
            out += '\0';
    }
    return out;
}

// One load scenario: the stored file, whether it must be valid, the expected type, and the exact
// log.
struct LoadCase {
    const char* name;
    StoredFile file;
    bool valid;
    BackupType type;
    Lines log;
};

TEST(TaskAppBackupSchedule, LoadTable) {
    ScopedZone zone("Europe/Berlin");
    // The current time is 14:20:37, so 14:30 lies ahead while 14:00 and 14:20 do not.
    const int64_t now = At(2011, 8, 5, 14, 20, 37, 120);
    const auto file = [](const std::string& bytes) {
        return StoredFile{FileState::Present, bytes};
    };
    // Among these cases, "the current minute" lapses although now is still in 14:20. "empty hour"
    // keeps type OneTime yet is invalid. "an empty first line" fails even though a valid line
    // follows. "empty file" logs no kInvalidLine.
    const LoadCase cases[] = {
        {"protection backup",
         file("05:08:2011:14:30:CPB\r\n"),
         true,
         BackupType::Protection,
         {kFound, kSet1430}},
        {"one-time backup",
         file("05:08:2011:14:30:OTB\r\n"),
         true,
         BackupType::OneTime,
         {kFound, kSet1430}},
        {"lower-case type",
         file("05:08:2011:14:30:otb\r\n"),
         false,
         BackupType::None,
         {kFound, kInvalidLine, kInvalidFile, kNotStarted}},
        {"five fields",
         file("05:08:2011:14:30\r\n"),
         false,
         BackupType::None,
         {kFound, kInvalidLine, kInvalidFile, kNotStarted}},
        {"seven fields",
         file("05:08:2011:14:30:OTB:X\r\n"),
         false,
         BackupType::None,
         {kFound, kInvalidLine, kInvalidFile, kNotStarted}},
        {"trailing colon",
         file("05:08:2011:14:30:OTB:\r\n"),
         true,
         BackupType::OneTime,
         {kFound, kSet1430}},
        {"empty hour reads as 0 and has lapsed",
         file("05:08:2011::30:OTB\r\n"),
         false,
         BackupType::OneTime,
         {kFound, kLapsed, kInvalidFile, kNotStarted}},
        {"31 February",
         file("31:02:2012:10:00:OTB\r\n"),
         false,
         BackupType::OneTime,
         {kFound, "TASK_SCHED: Invalid BSI Schedule Date Time", kInvalidFile, kNotStarted}},
        {"hour 24",
         file("05:08:2011:24:00:OTB\r\n"),
         false,
         BackupType::OneTime,
         {kFound, "TASK_SCHED: Invalid BSI Schedule Date Time", kInvalidFile, kNotStarted}},
        {"lapsed",
         file("05:08:2011:14:00:OTB\r\n"),
         false,
         BackupType::OneTime,
         {kFound, kLapsed, kInvalidFile, kNotStarted}},
        {"the current minute",
         file("05:08:2011:14:20:OTB\r\n"),
         false,
         BackupType::OneTime,
         {kFound, kLapsed, kInvalidFile, kNotStarted}},
        {"UTF-8 byte-order mark",
         file("\xEF\xBB\xBF"
              "05:08:2011:14:30:CPB\r\n"),
         true,
         BackupType::Protection,
         {kFound, kSet1430}},
        {"UTF-16 little-endian",
         file(Utf16("05:08:2011:14:30:CPB\r\n", false)),
         true,
         BackupType::Protection,
         {kFound, kSet1430}},
        {"UTF-16 big-endian",
         file(Utf16("05:08:2011:14:30:CPB\r\n", true)),
         true,
         BackupType::Protection,
         {kFound, kSet1430}},
        {"a second line is ignored",
         file("05:08:2011:14:30:CPB\r\nrubbish\r\n"),
         true,
         BackupType::Protection,
         {kFound, kSet1430}},
        {"line ended by CR alone",
         file("05:08:2011:14:30:CPB\r"),
         true,
         BackupType::Protection,
         {kFound, kSet1430}},
        {"an empty first line",
         file("\r\n05:08:2011:14:30:CPB\r\n"),
         false,
         BackupType::None,
         {kFound, kInvalidLine, kInvalidFile, kNotStarted}},
        {"empty file", file(""), false, BackupType::None, {kFound, kInvalidFile, kNotStarted}},
        {"not text",
         file("05:08:2011:14:30:CPB\xFF\r\n"),
         false,
         BackupType::None,
         {"TASK_SCHED: Error Opening BSI Schedule Config File", kNotStarted}},
        {"absent",
         StoredFile{},
         false,
         BackupType::None,
         {"TASK_SCHED: No BSI Schedule Config File Found", kNotStarted}},
        {"unreadable",
         StoredFile{FileState::Unreadable, {}},
         false,
         BackupType::None,
         {"TASK_SCHED: Error Opening BSI Schedule Config File", kNotStarted}},
    };
    // SCOPED_TRACE names the failing case in any assertion output from this loop.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const kvta::BackupSchedule s = kvta::LoadBackupSchedule(c.file, now);
        EXPECT_EQ(s.valid, c.valid);
        // Type and moment are checked only for valid cases; invalid ones are checked through their
        // log alone.
        if (c.valid) {
            EXPECT_EQ(s.type, c.type);
            EXPECT_EQ(s.when, At(2011, 8, 5, 14, 30, 0, 120));
        }
        EXPECT_EQ(s.log, c.log);
    }
}

// A schedule at 14:30 is due from 14:30:00 through 14:31:05 in these checks, but not at 14:29:37
// or 14:32:05.
TEST(TaskAppBackupSchedule, DueWithinOneMinute) {
    ScopedZone zone("Europe/Berlin");
    const int64_t when = At(2011, 8, 5, 14, 30, 0, 120);
    EXPECT_FALSE(kvta::BackupScheduleDue(when, At(2011, 8, 5, 14, 29, 37, 120)));
    EXPECT_TRUE(kvta::BackupScheduleDue(when, At(2011, 8, 5, 14, 30, 37, 120)));
    EXPECT_TRUE(kvta::BackupScheduleDue(when, At(2011, 8, 5, 14, 31, 5, 120)));
    EXPECT_FALSE(kvta::BackupScheduleDue(when, At(2011, 8, 5, 14, 32, 5, 120)));
    // Each backup type maps to its own mode argument, and the failure line names that argument.
    EXPECT_STREQ(kvta::BackupModeArgument(BackupType::OneTime), "bstat");
    EXPECT_STREQ(kvta::BackupModeArgument(BackupType::Protection), "bprot");
    EXPECT_STREQ(kvta::BackupStartFailedLine(BackupType::Protection),
                 "TASK_SCHED: kvWinServ bprot Failed");
}

// In Berlin, 02:30 on 31 Mar 2024 falls in the hour skipped by the clock change, and the schedule
// moves forward by that gap to 03:30.
TEST(TaskAppBackupSchedule, GapMinuteMovesOnByTheGap) {
    ScopedZone zone("Europe/Berlin");
    const kvta::BackupSchedule s =
        kvta::ParseBackupScheduleLine("31:03:2024:02:30:OTB", At(2024, 3, 30, 12, 0, 0, 60));
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.when, At(2024, 3, 31, 3, 30, 0, 120));
}

}  // namespace
