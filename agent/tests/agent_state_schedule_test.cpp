// The schedule files as the main window reads them, and the schedule display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "agent_state_test_support.h"
#include "schedule_display.h"
#include "schedule_files.h"

namespace {

using kvagent::CheckPrePostScheduleLines;
using kvagent::ReadScheduleLines;
using Lines = std::optional<std::vector<wxString>>;

// Checks the reading of the two schedule files and the schedule display. ReadScheduleLines turns
// the first line of ScheduleCfg into validity, lapse, a date text and log lines, while
// CheckPrePostScheduleLines and PrePostScheduleLogLines judge PPScheduleCfg. LogSafeLine bounds
// what reaches the log, ReadScheduleCfg reads real files, and ScheduleStateDisplay builds the
// display from a reading. Lines are passed as an optional in which nullopt means the file could
// not be opened. kNow is 08:30 on the fixed day, an hour before the 09:30 most rows use.
constexpr std::time_t kNow = agent_state_test::kDec13At0930 - 3600;  // 08:30

class AgentStateSchedule : public agent_state_test::UtcZone {};

TEST_F(AgentStateSchedule, ScheduleLines) {
    struct Case {
        const char* name;
        Lines lines;
        std::time_t now;
        bool valid;
        bool lapsed;
        std::vector<wxString> log;
    };
    const std::vector<wxString> enabledLog = {"AGENT: BSI_SCHEDULE_DATETIME 13 Dec 2026, 09:30",
                                              "AGENT: BSI_SCHEDULE_TYPE OTB"};
    const std::vector<wxString> invalid = {"AGENT: BSI_SCHEDULECFG_INVALID"};
    const std::time_t at0930 = agent_state_test::kDec13At0930;
    // Read as rules: only the first line counts, and it must split on colons into exactly six
    // fields. A trailing colon adds no field, but an empty field between colons does. The date
    // must exist in the calendar, leap years included, and the type must be OTB or CPB. A schedule
    // at or before now is lapsed but still valid.
    const Case cases[] = {
        {"future", Lines{{"13:12:2026:09:30:OTB"}}, kNow, true, false, enabledLog},
        {"a second line is ignored", Lines{{"13:12:2026:09:30:OTB", "garbage"}}, kNow, true, false,
         enabledLog},
        {"a colon at the end starts no field", Lines{{"13:12:2026:09:30:OTB:"}}, kNow, true, false,
         enabledLog},
        {"exactly now is lapsed",
         Lines{{"13:12:2026:09:30:CPB"}},
         at0930,
         true,
         true,
         {"AGENT: BSI_SCHEDULE_DATETIME 13 Dec 2026, 09:30", "AGENT: BSI_SCHEDULE_TYPE CPB",
          "AGENT: BSI_SCHEDULE_LAPSED"}},
        {"one second before is enabled", Lines{{"13:12:2026:09:30:OTB"}}, at0930 - 1, true, false,
         enabledLog},
        {"29 February of a leap year",
         Lines{{"29:02:2028:00:00:OTB"}},
         kNow,
         true,
         false,
         {"AGENT: BSI_SCHEDULE_DATETIME 29 Feb 2028, 00:00", "AGENT: BSI_SCHEDULE_TYPE OTB"}},
        {"31 February", Lines{{"31:02:2026:10:00:CPB"}}, kNow, false, false, invalid},
        {"29 February of a common year", Lines{{"29:02:2027:10:00:CPB"}}, kNow, false, false,
         invalid},
        {"31 April", Lines{{"31:04:2027:10:00:OTB"}}, kNow, false, false, invalid},
        {"day 0", Lines{{"00:12:2026:10:00:OTB"}}, kNow, false, false, invalid},
        {"month 13", Lines{{"13:13:2026:10:00:OTB"}}, kNow, false, false, invalid},
        {"hour 24", Lines{{"13:12:2026:24:00:OTB"}}, kNow, false, false, invalid},
        {"minute 60", Lines{{"13:12:2026:10:60:OTB"}}, kNow, false, false, invalid},
        {"a field that is no number", Lines{{"x:12:2026:10:00:OTB"}}, kNow, false, false, invalid},
        {"unknown type", Lines{{"13:12:2026:10:00:XYZ"}}, kNow, false, false, invalid},
        {"an empty field counts", Lines{{"13:12::2026:10:00:OTB"}}, kNow, false, false, invalid},
        {"five fields", Lines{{"13:12:2026:10:OTB"}}, kNow, false, false, invalid},
        {"empty first line", Lines{{"", "13:12:2026:09:30:OTB"}}, kNow, false, false, invalid},
        {"no line", Lines{std::vector<wxString>{}}, kNow, false, false, invalid},
        {"not opened", std::nullopt, kNow, false, false, {"AGENT: BSI_SCHEDULECFG_OPEN FAILED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty language gives the default date form.
        kvagent::ScheduleReading reading = ReadScheduleLines(c.lines, c.now, "");
        EXPECT_EQ(reading.valid, c.valid);
        EXPECT_EQ(reading.lapsed, c.lapsed);
        EXPECT_EQ(reading.logLines, c.log);
    }
}

TEST_F(AgentStateSchedule, DateTextByLanguage) {
    const Lines lines{{"13:12:2026:09:30:OTB"}};
    EXPECT_EQ(ReadScheduleLines(lines, kNow, "").dateText, "13 Dec 2026, 09:30");
    // zh_TW keeps the default form; among the languages tried, only ja_JP changes the order.
    EXPECT_EQ(ReadScheduleLines(lines, kNow, "zh_TW").dateText, "13 Dec 2026, 09:30");
    kvagent::ScheduleReading japanese = ReadScheduleLines(lines, kNow, "ja_JP");
    EXPECT_EQ(japanese.dateText, "2026/12/13, 09:30");
    // The log keeps the first form in every language.
    EXPECT_EQ(japanese.logLines.front(), "AGENT: BSI_SCHEDULE_DATETIME 13 Dec 2026, 09:30");
}

TEST_F(AgentStateSchedule, PrePostScheduleLines) {
    struct Case {
        const char* line;
        bool valid;
    };
    // Read as rules: exactly four fields. The hour runs up to 24, and the minute must be 00 or 30.
    // D needs 0, W takes 1 to 7, and M takes 1 to 31, while an unknown letter such as X is
    // accepted with any number.
    const Case cases[] = {
        {"24:00:D:0", true},  {"02:30:W:3", true},    {"02:30:W:7", true},   {"02:30:M:31", true},
        {"02:30:X:99", true}, {"25:00:D:0", false},   {"02:15:D:0", false},  {"02:30:D:1", false},
        {"02:30:W:8", false}, {"02:30:W:0", false},   {"02:30:M:32", false}, {"02:30:M:0", false},
        {"02:30:D", false},   {"02:30:D:0:1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        kvagent::PrePostCheck check = CheckPrePostScheduleLines(Lines{{c.line}});
        EXPECT_EQ(check.valid, c.valid);
        std::vector<wxString> log = {wxString("AGENT: PPSCHEDULECFG - ") + c.line};
        if (!c.valid) {
            log.push_back("AGENT: PPSCHEDULECFG_INVALID");
        }
        EXPECT_EQ(check.logLines, log);
    }
    // An unopenable file logs only the open error, and an empty file logs only the invalid line
    // with no PPSCHEDULECFG - line before it.
    EXPECT_EQ(CheckPrePostScheduleLines(std::nullopt).logLines,
              std::vector<wxString>{"AGENT: PPSCHEDULECFG_OPEN_ERROR"});
    EXPECT_EQ(CheckPrePostScheduleLines(Lines{std::vector<wxString>{}}).logLines,
              std::vector<wxString>{"AGENT: PPSCHEDULECFG_INVALID"});
}

// What the main state display logs of PPScheduleCfg: the verdict comes
// last in every case, also after the file could not be opened.
TEST_F(AgentStateSchedule, PrePostVerdictAfterEveryCheck) {
    struct Case {
        const char* what;
        bool exists;
        std::optional<std::vector<wxString>> lines;
        std::vector<wxString> log;
    };
    // The verdict is added after the check's own lines, which is why the empty and invalid rows
    // log PPSCHEDULECFG_INVALID twice.
    const Case cases[] = {
        {"no file",
         false,
         std::nullopt,
         {"AGENT: PPSCHEDULECFG_NOT_EXISTS", "AGENT: PPFUNCTION_DISABLED"}},
        {"cannot be opened",
         true,
         std::nullopt,
         {"AGENT: PPSCHEDULECFG_EXISTS", "AGENT: PPFUNCTION_ENABLED",
          "AGENT: PPSCHEDULECFG_OPEN_ERROR", "AGENT: PPSCHEDULECFG_INVALID"}},
        {"empty",
         true,
         std::vector<wxString>{},
         {"AGENT: PPSCHEDULECFG_EXISTS", "AGENT: PPFUNCTION_ENABLED",
          "AGENT: PPSCHEDULECFG_INVALID", "AGENT: PPSCHEDULECFG_INVALID"}},
        {"invalid",
         true,
         std::vector<wxString>{"02:15:D:0"},
         {"AGENT: PPSCHEDULECFG_EXISTS", "AGENT: PPFUNCTION_ENABLED",
          "AGENT: PPSCHEDULECFG - 02:15:D:0", "AGENT: PPSCHEDULECFG_INVALID",
          "AGENT: PPSCHEDULECFG_INVALID"}},
        {"valid",
         true,
         std::vector<wxString>{"02:30:W:3"},
         {"AGENT: PPSCHEDULECFG_EXISTS", "AGENT: PPFUNCTION_ENABLED",
          "AGENT: PPSCHEDULECFG - 02:30:W:3", "AGENT: PPSCHEDULECFG_VALID"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kvagent::PrePostScheduleLogLines(c.exists, c.lines), c.log);
    }
}

// A file written by anyone in the data folder reaches the log: no control
// character and no more than 64 characters of it.
TEST_F(AgentStateSchedule, PrePostLineIsLoggedSafely) {
    // An escape sequence and a tab followed by 100 letters, so both the character filter and the
    // length limit apply.
    wxString hostile = "02:30:D:0\x1b[2J\t";
    hostile += wxString('A', 100);
    kvagent::PrePostCheck check = CheckPrePostScheduleLines(Lines{{hostile}});
    ASSERT_FALSE(check.logLines.empty());
    // Each control character becomes "?", and the line is cut to 64 characters: 9 for "02:30:D:0",
    // 5 for "?[2J?", and 50 letters.
    wxString expected = "02:30:D:0?[2J?" + wxString('A', 50);
    EXPECT_EQ(check.logLines.front(), "AGENT: PPSCHEDULECFG - " + expected);
    // DEL is replaced as well, while a non-ASCII character passes through unchanged.
    EXPECT_EQ(kvagent::LogSafeLine(wxString::FromUTF8("\xe6\x97\xa5:\x7f")),
              wxString::FromUTF8("\xe6\x97\xa5:?"));
}

// Real files: line ends of either kind and a UTF-16 file with its mark.
TEST_F(AgentStateSchedule, ReadsFilesInTheirEncoding) {
    char folder[] = "/tmp/agent_state_schedule_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/ScheduleCfg";
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // The explicit length of 40 is needed because the bytes contain zeros, which would end a plain
    // C string early.
    const std::string utf16 =
        std::string("\xff\xfe", 2) + std::string(
                                         "1\0003\000:\0001\0002\000:\0002\0000\0002\0006\000:"
                                         "\0000\0009\000:\0003\0000\000:\000O\000T\000B\000",
                                         40);
    const Case cases[] = {
        {"CR LF", "13:12:2026:09:30:OTB\r\nsecond\r\n", true},
        {"no line end", "13:12:2026:09:30:OTB", true},
        {"UTF-8 mark",
         "\xef\xbb\xbf"
         "13:12:2026:09:30:OTB\n",
         true},
        {"UTF-16 mark", utf16, true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file in binary mode, so line ends and marks reach the disk
        // exactly as given.
        std::ofstream(path, std::ios::binary) << c.bytes;
        kvagent::ScheduleReading reading = kvagent::ReadScheduleCfg(path, kNow, "");
        EXPECT_EQ(reading.valid, c.valid);
    }
    // Once the file is removed, the reader reports the open failure as its only log line.
    std::remove(path.c_str());
    EXPECT_EQ(kvagent::ReadScheduleCfg(path, kNow, "").logLines,
              std::vector<wxString>{"AGENT: BSI_SCHEDULECFG_OPEN FAILED"});
    rmdir(folder);
}

TEST_F(AgentStateSchedule, ScheduleDisplays) {
    using kvagent::BalloonIcon;
    using kvagent::BannerPicture;
    using kvagent::TrayIconIndex;
    struct Case {
        Lines lines;
        TrayIconIndex icon;
        BannerPicture picture;
        const char* subtitle;
        const char* detail;
        BalloonIcon notice;
    };
    // A 2025 date lies before kNow and so shows as lapsed. An impossible date shows the invalid
    // text with no schedule details.
    const Case cases[] = {
        {Lines{{"13:12:2026:09:30:OTB"}}, TrayIconIndex::Schedule, BannerPicture::Schedule,
         "Backup Schedule Enabled",
         "Backup Schedule Information: \n\nSchedule: 13 Dec 2026, 09:30\n"
         "Backup Type: One Time Backup\nStatus: Backup Schedule Enabled",
         BalloonIcon::Schedule},
        {Lines{{"13:12:2025:09:30:CPB"}}, TrayIconIndex::Alert, BannerPicture::Alert,
         "Backup Schedule Lapsed",
         "Backup Schedule Information: \n\nSchedule: 13 Dec 2025, 09:30\n"
         "Backup Type: Continuous Protection Backup\nStatus: Backup Schedule Lapsed",
         BalloonIcon::Alert},
        {Lines{{"31:02:2026:10:00:CPB"}}, TrayIconIndex::Alert, BannerPicture::Alert,
         "Unknown or Invalid Backup Schedule",
         "Unknown or Invalid Backup Schedule.\n\nUnable to read schedule information.",
         BalloonIcon::Alert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtitle);
        kvagent::StateDisplay display =
            kvagent::ScheduleStateDisplay(ReadScheduleLines(c.lines, kNow, ""));
        EXPECT_EQ(display.logLines.front(), "AGENT: DISPLAY_SCHEDULE_BACKUP_INFO");
        EXPECT_EQ(display.tray->icon, c.icon);
        EXPECT_EQ(display.header->picture, c.picture);
        EXPECT_EQ(display.header->title, "System not Protected");
        EXPECT_EQ(display.header->subtitle, c.subtitle);
        EXPECT_EQ(display.detail, c.detail);
        EXPECT_TRUE(display.deleteScheduleLink->enabled && display.deleteScheduleLink->shown);
        EXPECT_FALSE(display.actionLink->shown);
        EXPECT_EQ(display.actionMode, kvagent::ActionMode::None);
        EXPECT_EQ(display.balloon->icon, c.notice);
        // Every schedule display stops the notice timer.
        EXPECT_EQ(display.balloonTimer, kvagent::BalloonTimerAction::Stop);
    }
}

}  // namespace
