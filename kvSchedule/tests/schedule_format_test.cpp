// The schedule files' format as one table of cases: the fields, each reader's
// check, the encodings each reader takes, the written lines read back byte for
// byte, and the pre/post schedule's next moment across month and year ends
// and both daylight-saving changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "prepost_next.h"
#include "schedule_calendar.h"
#include "schedule_fields.h"
#include "schedule_file_io.h"
#include "schedule_text.h"
#include "zone_scope.h"

namespace {

using kvschedule::CivilDate;
using kvschedule_test::At;
using kvschedule_test::ZoneScope;

// The offsets that At takes as its last argument for Berlin's winter and summer time, one and two
// hours written in minutes; the UTC cases pass 0.
constexpr int CET = 60;
constexpr int CEST = 120;

// Builds a string from byte values. Each int is cast to char, so 0xFE keeps its byte, and a zero
// byte is kept, where a string literal would end at its first zero.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// "13:12:2026:09:30:OTB" in UTF-16 of the given order, after its mark.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    // The mark is chosen by the order. Each ASCII character then becomes one unit whose zero byte
    // comes first for big-endian and second for little-endian, so 'A' gives 00 41 or 41 00.
    std::string bytes = bigEndian ? Bytes({0xFE, 0xFF}) : Bytes({0xFF, 0xFE});
    for (char c : ascii) {
        // std::string(1, '\0') is needed because a "\0" literal would add nothing.
        bytes += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    }
    return bytes;
}

std::string Utf32Le(const std::string& ascii) {
    // The UTF-32 LE mark, then each character followed by three zero bytes, so "13" gives twelve
    // bytes. The same first two bytes are also the UTF-16 LE mark, which is what the runner sees
    // in them.
    std::string bytes = Bytes({0xFF, 0xFE, 0x00, 0x00});
    for (char c : ascii) {
        bytes += c;
        bytes += std::string(3, '\0');
    }
    return bytes;
}

// SplitFields keeps empty fields inside a line and drops trailing empty ones, so a line of colons
// alone has no field, and a line without a colon is one field.
TEST(ScheduleFormat, Fields) {
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"13:12:2026:09:30:OTB", {"13", "12", "2026", "09", "30", "OTB"}},
        {"07:30:W:3", {"07", "30", "W", "3"}},
        {"07::W:3", {"07", "", "W", "3"}},
        {":30:W:3", {"", "30", "W", "3"}},
        {"07:30:W:3:", {"07", "30", "W", "3"}},
        {"07:30:W:3:::", {"07", "30", "W", "3"}},
        {"", {}},
        {":::", {}},
        {"no colon", {"no colon"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(kvschedule::SplitFields(c.line), c.fields);
    }

    // The two ways a number field is read.
    struct Number {
        const char* field;
        // asStrtol is what ReadNumber gives: it skips a leading blank and takes a sign. asDigits
        // is what ReadDigits gives: a blank, a sign or a letter at the start reads as 0.
        long asStrtol;
        long asDigits;
    };
    const Number numbers[] = {
        {"07", 7, 7},     {"", 0, 0},
        {" 7", 7, 0},     {"+7", 7, 0},
        {"-1", -1, 0},    {"7x", 7, 0},
        {"x7", 0, 0},     {"24", 24, 24},
        {"0031", 31, 31}, {"99999999999", 99999999999L, 10000000},
    };
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.field);
        EXPECT_EQ(kvschedule::ReadNumber(n.field), n.asStrtol);
        // The digit reading is compared exactly only up to a million. For the eleven-digit field
        // it is only held to stay above a million, which keeps it out of every calendar range.
        if (n.asDigits <= 1000000) {
            EXPECT_EQ(kvschedule::ReadDigits(n.field), n.asDigits);
        } else {
            EXPECT_GT(kvschedule::ReadDigits(n.field), 1000000);
        }
    }
}

// ScheduleCfg: the agent's main window checks the date itself and reads
// digits only; the runner reads numbers as strtol does and leaves the date to
// the calendar (which refuses what the window refuses, apart from the
// leniency of strtol).
TEST(ScheduleFormat, BackupScheduleCheckOfEachReader) {
    // The zone is fixed to UTC, so LocalMoment's check of the date does not depend on the zone of
    // the host.
    ZoneScope zone("UTC");
    struct Case {
        const char* line;
        // agent: the agent's reading accepts the line. runnerFields: the runner reads six fields
        // with a known kind. runnerDate: those fields make a real local moment.
        bool agent;
        bool runnerFields;
        bool runnerDate;
    };
    const Case cases[] = {
        {"13:12:2026:09:30:OTB", true, true, true},
        {"13:12:2026:09:30:CPB", true, true, true},
        {"13:12:2026:09:30:OTB:", true, true, true},
        {"13:12:2026:09:30:XYZ", false, false, false},
        {"13:12:2026:09:30", false, false, false},
        {"13:12:2026:09:30:OTB:1", false, false, false},
        {"29:02:2024:09:30:OTB", true, true, true},
        {"29:02:2026:09:30:OTB", false, true, false},
        {"31:04:2026:09:30:OTB", false, true, false},
        {"13:12:2026:24:00:OTB", false, true, false},
        {"13:12:2026:23:60:OTB", false, true, false},
        {"13:13:2026:09:30:OTB", false, true, false},
        {"13:12:0:09:30:OTB", false, true, false},
        {" 13:12:2026:09:30:OTB", false, true, true},  // strtol skips the blank
        {"+13:12:2026:09:30:OTB", false, true, true},
        {"13:12:2026:9x:30:OTB", true, true, true},  // digits only: hour 0; strtol: 9
    };
    // The moment is built only when the runner read the fields. For example, 29:02:2026 passes the
    // runner's fields but not LocalMoment, since 2026 has no 29 February, while the agent refuses
    // it at once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(kvschedule::BackupScheduleAsAgentReads(c.line).has_value(), c.agent);
        const auto runner = kvschedule::BackupScheduleAsRunnerReads(c.line);
        ASSERT_EQ(runner.has_value(), c.runnerFields);
        if (runner) {
            EXPECT_EQ(kvschedule::LocalMoment(CivilDate{runner->year, runner->month, runner->day},
                                              runner->hour, runner->minute)
                          .has_value(),
                      c.runnerDate);
        }
    }
    // The same line gives two different hours: 0 in the agent's digits-only reading of "9x" and 9
    // in the runner's strtol reading.
    const auto agent = kvschedule::BackupScheduleAsAgentReads("13:12:2026:9x:30:OTB");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->hour, 0);
    const auto runner = kvschedule::BackupScheduleAsRunnerReads("13:12:2026:9x:30:OTB");
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->hour, 9);
    // Far out-of-range numbers stay out of range for the calendar.
    const auto huge = kvschedule::BackupScheduleAsRunnerReads("99999999999:12:2026:09:30:OTB");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->day, 100000);
}

// PPScheduleCfg: the agent's main window takes an hour up to 24 and reads
// digits only; the options dialog and the runner take hours 0 to 23 as strtol
// reads them. Every reader lets a period letter other than D, W, M pass.
TEST(ScheduleFormat, PrePostCheckOfEachReader) {
    struct Case {
        // PrePostAcceptedByAgent takes the raw line; the other two readers take its fields, split
        // once below.
        const char* line;
        bool agent;
        bool optionsDialog;
        bool runner;
    };
    const Case cases[] = {
        {"07:30:W:3", true, true, true},
        {"00:00:D:0", true, true, true},
        {"23:00:M:31", true, true, true},
        {"24:00:D:0", true, false, false},
        {"25:00:D:0", false, false, false},
        {"-1:00:D:0", true, false, false},  // digits only: -1 reads as 0
        {" 7:30:D:0", true, true, true},
        {"7x:30:D:0", true, true, true},
        {"07:30:W: 3", false, true, true},  // digits only: " 3" reads as 0
        {"07:30:X:99", true, true, true},
        {"07:15:D:0", false, false, false},
        {"07:3:D:0", false, false, false},
        {"07:30:D:1", false, false, false},
        {"07:30:W:0", false, false, false},
        {"07:30:W:8", false, false, false},
        {"07:30:M:0", false, false, false},
        {"07:30:M:32", false, false, false},
        {"07:30:D", false, false, false},
        {"07:30:D:0:1", false, false, false},
        {"07:30:D:0:", true, true, true},
        {"", false, false, false},
    };
    // Across the cases every reader refuses minutes other than 00 or 30, a D number other than 0,
    // a W number outside 1 to 7, an M number outside 1 to 31, and any count of fields but four. A
    // trailing empty field is dropped before that count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<std::string> fields = kvschedule::SplitFields(c.line);
        EXPECT_EQ(kvschedule::PrePostAcceptedByAgent(c.line), c.agent);
        EXPECT_EQ(kvschedule::PrePostAcceptedByOptionsDialog(fields), c.optionsDialog);
        EXPECT_EQ(kvschedule::PrePostAcceptedByRunner(fields), c.runner);
    }
}

// The encodings each reader takes, told from the same first bytes.
TEST(ScheduleFormat, Encodings) {
    const std::string line = "13:12:2026:09:30:OTB";
    // The expected agent text, made by widening each ASCII character to one code point.
    const std::u32string wide(line.begin(), line.end());
    struct Case {
        const char* name;
        std::string bytes;
        kvschedule::TextMark mark;
        // Nothing here means the agent decoded nothing or decoded a text without a line, as for
        // empty bytes.
        std::optional<std::u32string> agentFirstLine;  // nothing: no line
        bool runnerReadable;
        std::optional<std::string> runnerFirstLine;
    };
    // Worked through DecodeAsRunnerReads: the UTF-32 LE bytes of "13" read as UTF-16 LE after FF
    // FE give the units 0000, 0031, 0000, 0033, 0000, hence five UTF-8 bytes with zeros. "FF FE"
    // alone is Undecided for the agent, but the runner takes it as UTF-16 LE with an empty body.
    // That text is readable and has no first line.
    const Case cases[] = {
        {"UTF-16 LE mark", Utf16(line + "\r\n", false), kvschedule::TextMark::Utf16Le, wide, true,
         line},
        {"UTF-16 BE mark", Utf16(line + "\n", true), kvschedule::TextMark::Utf16Be, wide, true,
         line},
        {"UTF-8 mark", "\xEF\xBB\xBF" + line + "\r\n", kvschedule::TextMark::Utf8, wide, true,
         line},
        {"UTF-8", line + "\r\nsecond\r\n", kvschedule::TextMark::None, wide, true, line},
        {"UTF-8 beyond ASCII", "caf\xC3\xA9", kvschedule::TextMark::None, U"caf\u00E9", true,
         "caf\xC3\xA9"},
        {"ANSI", "caf\xE9", kvschedule::TextMark::None, U"caf\u00E9", false, std::nullopt},
        {"UTF-32 LE mark", Utf32Le("13"), kvschedule::TextMark::Utf32Le, U"13", true,
         std::string("\0"
                     "1\0"
                     "3\0",
                     5)},
        {"UTF-32 BE mark", Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, '7'}), kvschedule::TextMark::Utf32Be,
         U"7", false, std::nullopt},
        {"empty", "", kvschedule::TextMark::None, std::nullopt, true, std::nullopt},
        {"UTF-16 mark alone", Bytes({0xFF, 0xFE}), kvschedule::TextMark::Undecided, std::nullopt,
         true, std::nullopt},
        {"start of a UTF-8 mark", Bytes({0xEF, 0xBB}), kvschedule::TextMark::Undecided,
         std::nullopt, false, std::nullopt},
        {"UTF-16 odd length", Bytes({0xFF, 0xFE, '1', 0, '3'}), kvschedule::TextMark::Utf16Le,
         std::nullopt, false, std::nullopt},
        {"UTF-16 lone high surrogate", Bytes({0xFF, 0xFE, '1', 0, 0x00, 0xD8}),
         kvschedule::TextMark::Utf16Le, std::nullopt, false, std::nullopt},
        {"UTF-16 two low surrogates", Bytes({0xFF, 0xFE, 0x00, 0xDC, 0x00, 0xDC}),
         kvschedule::TextMark::Utf16Le, std::u32string(1, char32_t{0x110000}), false, std::nullopt},
        {"UTF-16 surrogate pair", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}),
         kvschedule::TextMark::Utf16Le, U"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {"bad UTF-8 after its mark",
         "\xEF\xBB\xBF"
         "ab\xE9",
         kvschedule::TextMark::Utf8, std::nullopt, false, std::nullopt},
        {"coded surrogate", "\xED\xA0\x80", kvschedule::TextMark::None,
         std::u32string(1, char32_t{0xD800}), false, std::nullopt},
        {"cut short after a character", "A\xC2", kvschedule::TextMark::None, U"A\u00C2", false,
         std::nullopt},
        {"cut short at the start", "\xC2", kvschedule::TextMark::None, std::nullopt, false,
         std::nullopt},
        {"cut short after zero bytes", Bytes({0, 0, 0xE0, 0x80}), kvschedule::TextMark::None,
         std::nullopt, false, std::nullopt},
        {"cut short after three zero bytes", Bytes({0, 0, 0, 0xC2}), kvschedule::TextMark::None,
         std::u32string({0, 0, 0, 0xC2}), false, std::nullopt},
        {"CR only", "one\rtwo", kvschedule::TextMark::None, U"one", true, "one"},
        {"empty first line", "\nsecond", kvschedule::TextMark::None, U"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The surrogate cases traced through DecodeUtf16: D83D DE00 gives ((0xD83D - 0xD7C0) <<
        // 10) + 0x200 = 0x1F600. Under the agent's rule, DC00 DC00 pairs as well, giving (0x440 <<
        // 10) + 0 = 0x110000, while the runner's strict rule refuses a low surrogate alone.
        EXPECT_EQ(kvschedule::DetectTextMark(c.bytes), c.mark);
        // For "A\xC2" the sequence is cut at byte 1 with 'A' before it, so the agent falls back to
        // ANSI and reads U+0041 U+00C2. For "\xC2" and "00 00 E0 80" only zeros come before a cut
        // within the first three bytes, so nothing is read. With three zeros the cut is at byte 3,
        // which is too late for that rule, so all four bytes are read as ANSI.
        const auto agent = kvschedule::DecodeAsAgentReads(c.bytes);
        const auto lines =
            agent ? kvschedule::SplitTextLines(*agent) : std::vector<std::u32string>{};
        EXPECT_EQ(lines.empty() ? std::nullopt : std::optional<std::u32string>(lines.front()),
                  c.agentFirstLine);
        // The runner takes no ANSI and no coded surrogate, so "caf\xE9" and ED A0 80 are
        // unreadable to it. The UTF-32 BE mark is no mark to it, and its zero bytes then run into
        // FE, which leads no UTF-8 sequence.
        const auto runner = kvschedule::DecodeAsRunnerReads(c.bytes);
        EXPECT_EQ(runner.has_value(), c.runnerReadable);
        if (runner) {
            // FirstTextLine stops only at CR or LF, so the zero bytes of the UTF-32 LE case stay
            // in the runner's line.
            EXPECT_EQ(kvschedule::FirstTextLine(*runner), c.runnerFirstLine);
        }
    }
    // Lines of every ending, and the last line without one.
    const auto text = kvschedule::DecodeAsAgentReads("a\r\nb\rc\nd\n\ne");
    ASSERT_TRUE(text);
    EXPECT_EQ(kvschedule::SplitTextLines(*text),
              (std::vector<std::u32string>{U"a", U"b", U"c", U"d", U"", U"e"}));
    // Every code point survives the way through UTF-8's form and back.
    const std::u32string odd = {U'A', char32_t{0xD800}, char32_t{0x10FFFF}, char32_t{0x110000}};
    EXPECT_EQ(kvschedule::CodePointsOf(kvschedule::Utf8Of(odd)), odd);
}

// What each writer puts in its file, byte for byte, and every reader reading
// it back to the same fields.
TEST(ScheduleFormat, WrittenLinesReadBack) {
    struct Backup {
        // The fields run day, month, year, hour, minute, then the kind, in the order they appear
        // in the written line.
        kvschedule::BackupScheduleFields fields;
        const char* bytes;
    };
    const Backup backups[] = {
        {{13, 12, 2026, 9, 30, "OTB"}, "13:12:2026:09:30:OTB\r\n"},
        {{1, 1, 2027, 0, 0, "CPB"}, "01:01:2027:00:00:CPB\r\n"},
        {{29, 2, 2028, 23, 30, "OTB"}, "29:02:2028:23:30:OTB\r\n"},
    };
    for (const Backup& b : backups) {
        SCOPED_TRACE(b.bytes);
        const std::string written = kvschedule::BackupScheduleLine(b.fields);
        EXPECT_EQ(written, b.bytes);
        // Every field is padded to its width and the line ends in "\r\n", so each backup line is
        // 20 characters plus 2, whatever the values.
        EXPECT_EQ(written.size(), 22u);
        const auto text = kvschedule::DecodeAsRunnerReads(written);
        ASSERT_TRUE(text);
        const auto line = kvschedule::FirstTextLine(*text);
        ASSERT_TRUE(line);
        // Both readers read the runner's first line, and writing either result again must give the
        // same bytes, so nothing is lost or reordered on the way.
        for (const auto& read : {kvschedule::BackupScheduleAsAgentReads(*line),
                                 kvschedule::BackupScheduleAsRunnerReads(*line)}) {
            ASSERT_TRUE(read);
            EXPECT_EQ(kvschedule::BackupScheduleLine(*read), written);
        }
    }
    struct PrePost {
        int hour;
        int minute;
        kvschedule::PrePostPeriod period;
        int number;
        const char* line;
    };
    const PrePost prePosts[] = {
        {7, 30, kvschedule::PrePostPeriod::Daily, 0, "07:30:D:0"},
        {23, 0, kvschedule::PrePostPeriod::Weekly, 7, "23:00:W:7"},
        {0, 0, kvschedule::PrePostPeriod::Monthly, 31, "00:00:M:31"},
        {12, 30, kvschedule::PrePostPeriod::Monthly, 5, "12:30:M:5"},
    };
    for (const PrePost& p : prePosts) {
        SCOPED_TRACE(p.line);
        // PrePostLine pads hour and minute to two digits, and PrePostFileText adds only "\r\n"
        // after the line.
        const std::string line = kvschedule::PrePostLine(p.hour, p.minute, p.period, p.number);
        EXPECT_EQ(line, p.line);
        EXPECT_EQ(kvschedule::PrePostFileText(line), std::string(p.line) + "\r\n");
        EXPECT_TRUE(kvschedule::PrePostAcceptedByAgent(line));
        EXPECT_TRUE(kvschedule::PrePostAcceptedByOptionsDialog(kvschedule::SplitFields(line)));
        const auto fields = kvschedule::PrePostFieldsOf(line);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->hour, p.hour);
        // The minutes stay text, "30" or "00", as written, while hour and number are numbers.
        EXPECT_EQ(fields->minutes, p.minute == 30 ? "30" : "00");
        EXPECT_EQ(fields->number, p.number);
    }
}

// Each byte is widened to one unit, which spells the ASCII paths used here in the platform's form.
std::u16string Wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The files themselves: a new ScheduleCfg never replaces one, PPScheduleCfg
// is replaced whole, and what was written is read back byte for byte.
TEST(ScheduleFormat, FilesWrittenWholeAndReadBack) {
    char folder[] = "/tmp/schedule_format_XXXXXX";
    // mkdtemp replaces the Xs and makes the folder, so each run works in a folder of its own.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string schedule = std::string(folder) + "/ScheduleCfg";
    // Each temporary name lies in the same folder as its target, so the final move only renames
    // within that folder.
    const std::string scheduleTemp = schedule + ".new";
    const std::string prePost = std::string(folder) + "/PPScheduleCfg";
    const std::string prePostTemp = prePost + ".new";
    const std::string line = "13:12:2026:09:30:OTB\r\n";

    // Before any write the open fails with ENOENT, which ReadStoredFile reports as Absent rather
    // than Unreadable.
    EXPECT_EQ(kvschedule::ReadStoredFile(schedule).state, kvschedule::FileState::Absent);
    EXPECT_EQ(kvschedule::SaveNewFile(Wide(schedule).c_str(), Wide(scheduleTemp).c_str(), line),
              kvschedule::FileWrite::Saved);
    kvschedule::StoredFile stored = kvschedule::ReadStoredFile(schedule);
    EXPECT_EQ(stored.state, kvschedule::FileState::Present);
    EXPECT_EQ(stored.bytes, line);
    EXPECT_EQ(kvschedule::ReadFileBytes(Wide(schedule).c_str()), line);
    // After a successful move the temporary name no longer exists.
    EXPECT_EQ(access(scheduleTemp.c_str(), F_OK), -1);
    // A second schedule is refused and the first stays.
    EXPECT_EQ(kvschedule::SaveNewFile(Wide(schedule).c_str(), Wide(scheduleTemp).c_str(),
                                      "01:01:2027:00:00:CPB\r\n"),
              kvschedule::FileWrite::CreateFailed);
    EXPECT_EQ(kvschedule::ReadStoredFile(schedule).bytes, line);

    // The second ReplaceFile call puts new bytes in place of the first file, and each call leaves
    // no temporary file behind.
    for (const char* text : {"07:30:D:0", "23:00:W:7"}) {
        const std::string bytes = kvschedule::PrePostFileText(text);
        EXPECT_EQ(kvschedule::ReplaceFile(Wide(prePost).c_str(), Wide(prePostTemp).c_str(), bytes),
                  kvschedule::FileWrite::Saved);
        EXPECT_EQ(kvschedule::ReadStoredFile(prePost).bytes, bytes);
        EXPECT_EQ(access(prePostTemp.c_str(), F_OK), -1);
    }
    // A link in the folder is never followed.
    const std::string link = std::string(folder) + "/Linked";
    // The link names the schedule file, which holds readable bytes. Reading through the link must
    // still not report Present.
    ASSERT_EQ(symlink(schedule.c_str(), link.c_str()), 0);
    EXPECT_NE(kvschedule::ReadStoredFile(link).state, kvschedule::FileState::Present);

    // rmdir removes only an empty folder, so the three names still in it go first; the temporary
    // names are already gone.
    for (const std::string& path : {schedule, prePost, link}) {
        std::remove(path.c_str());
    }
    rmdir(folder);
}

struct NextCase {
    const char* name;
    const char* zone;
    const char* line;   // the pre/post schedule
    // due is the date whose moment was just reached or passed, and now may lie before or after
    // that moment.
    CivilDate due;      // the due date just reached or passed
    int64_t now;        // the machine clock's now
    CivilDate today;    // its local date
    int64_t next;       // the next moment
    // The number of entries NextDate adds to clamped: daily and weekly cases add none, and every
    // monthly case adds at least one.
    size_t clampLines;  // monthly dates clamped on the way
};

// The next moment after a due one, on the machine's local calendar.
TEST(ScheduleFormat, NextMoment) {
    // The cases include these: 09:00:M:31 from 31 January lands on 28 February, and 02:30 on 29
    // March does not exist in Berlin, so it becomes 03:30 summer time. With the clock ahead from
    // 31 October 2026 to 10 February 2027, the next moment is 28 February 2027 with two clamp
    // entries. With the clock behind, 31 March is followed by 30 April.
    const NextCase cases[] = {
        {"daily across a month end",
         "Europe/Berlin",
         "14:30:D:0",
         {2026, 1, 31},
         At(2026, 1, 31, 14, 30, CET),
         {2026, 1, 31},
         At(2026, 2, 1, 14, 30, CET),
         0},
        {"daily across a year end",
         "Europe/Berlin",
         "14:30:D:0",
         {2026, 12, 31},
         At(2026, 12, 31, 14, 30, CET),
         {2026, 12, 31},
         At(2027, 1, 1, 14, 30, CET),
         0},
        {"daily across 29 February",
         "UTC",
         "00:00:D:0",
         {2028, 2, 28},
         At(2028, 2, 28, 0, 0, 0),
         {2028, 2, 28},
         At(2028, 2, 29, 0, 0, 0),
         0},
        {"weekly across a year end",
         "Europe/Berlin",
         "09:00:W:2",
         {2026, 12, 29},
         At(2026, 12, 29, 9, 0, CET),
         {2026, 12, 29},
         At(2027, 1, 5, 9, 0, CET),
         0},
        {"monthly 31 into February",
         "Europe/Berlin",
         "09:00:M:31",
         {2026, 1, 31},
         At(2026, 1, 31, 9, 0, CET),
         {2026, 1, 31},
         At(2026, 2, 28, 9, 0, CET),
         1},
        {"monthly 31 into a leap February",
         "UTC",
         "09:00:M:31",
         {2028, 1, 31},
         At(2028, 1, 31, 9, 0, 0),
         {2028, 1, 31},
         At(2028, 2, 29, 9, 0, 0),
         1},
        {"monthly across a year end",
         "Europe/Berlin",
         "09:00:M:15",
         {2026, 12, 15},
         At(2026, 12, 15, 9, 0, CET),
         {2026, 12, 15},
         At(2027, 1, 15, 9, 0, CET),
         1},
        // Summer time begins on 29 March 2026 at 02:00 (to 03:00).
        {"daily noon into the 23-hour day",
         "Europe/Berlin",
         "12:00:D:0",
         {2026, 3, 28},
         At(2026, 3, 28, 12, 0, CET),
         {2026, 3, 28},
         At(2026, 3, 29, 12, 0, CEST),
         0},
        {"daily 02:30 into the missing hour",
         "Europe/Berlin",
         "02:30:D:0",
         {2026, 3, 28},
         At(2026, 3, 28, 2, 30, CET),
         {2026, 3, 28},
         At(2026, 3, 29, 3, 30, CEST),
         0},
        {"daily 02:30 after the missing hour",
         "Europe/Berlin",
         "02:30:D:0",
         {2026, 3, 29},
         At(2026, 3, 29, 3, 30, CEST),
         {2026, 3, 29},
         At(2026, 3, 30, 2, 30, CEST),
         0},
        // Summer time ends on 25 October 2026 at 03:00 (back to 02:00).
        {"daily noon into the 25-hour day",
         "Europe/Berlin",
         "12:00:D:0",
         {2026, 10, 24},
         At(2026, 10, 24, 12, 0, CEST),
         {2026, 10, 24},
         At(2026, 10, 25, 12, 0, CET),
         0},
        {"weekly across the change back",
         "Europe/Berlin",
         "09:00:W:6",
         {2026, 10, 24},
         At(2026, 10, 24, 9, 0, CEST),
         {2026, 10, 24},
         At(2026, 10, 31, 9, 0, CET),
         0},
        {"monthly across the change back",
         "Europe/Berlin",
         "09:00:M:20",
         {2026, 10, 20},
         At(2026, 10, 20, 9, 0, CEST),
         {2026, 10, 20},
         At(2026, 11, 20, 9, 0, CET),
         1},
        // The machine clock ahead of the due moment (the machine was off):
        // the next moment is the first one after its now, not after the due.
        {"daily, clock ten days ahead",
         "Europe/Berlin",
         "14:30:D:0",
         {2026, 1, 1},
         At(2026, 1, 10, 15, 0, CET),
         {2026, 1, 10},
         At(2026, 1, 11, 14, 30, CET),
         0},
        {"daily, clock ahead before today's time",
         "Europe/Berlin",
         "14:30:D:0",
         {2026, 1, 1},
         At(2026, 1, 10, 9, 0, CET),
         {2026, 1, 10},
         At(2026, 1, 10, 14, 30, CET),
         0},
        {"weekly, clock five weeks ahead",
         "Europe/Berlin",
         "09:00:W:2",
         {2026, 12, 1},
         At(2027, 1, 7, 12, 0, CET),
         {2027, 1, 7},
         At(2027, 1, 12, 9, 0, CET),
         0},
        {"monthly, clock months ahead across a year end",
         "Europe/Berlin",
         "09:00:M:31",
         {2026, 10, 31},
         At(2027, 2, 10, 12, 0, CET),
         {2027, 2, 10},
         At(2027, 2, 28, 9, 0, CET),
         2},
        // The machine clock behind the due moment (set back): the next moment
        // still follows the due one.
        {"daily, clock behind",
         "Europe/Berlin",
         "14:30:D:0",
         {2026, 3, 10},
         At(2026, 3, 1, 8, 0, CET),
         {2026, 3, 1},
         At(2026, 3, 11, 14, 30, CET),
         0},
        {"monthly, clock behind",
         "Europe/Berlin",
         "09:00:M:31",
         {2026, 3, 31},
         At(2026, 2, 1, 8, 0, CET),
         {2026, 2, 1},
         At(2026, 4, 30, 9, 0, CEST),
         1},
    };
    for (const NextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The zone is set inside the loop, so each case's calendar and SplitLocal use that case's
        // own zone.
        ZoneScope zone(c.zone);
        const auto fields = kvschedule::PrePostFieldsOf(c.line);
        ASSERT_TRUE(fields);
        // The minutes field becomes 30 only for "30" and 0 otherwise, matching the only two values
        // the readers accept.
        const kvschedule::PrePostCalendar calendar(
            kvschedule::PrePostTime{static_cast<int>(fields->hour),
                                    fields->minutes == "30" ? 30 : 0, fields->period,
                                    static_cast<int>(fields->number)},
            kvschedule::MinuteOf(c.now), c.today);
        // This checks that the case's today really is now's local date, so a wrong table row fails
        // here and not later in NextDate.
        const auto split = kvschedule::SplitLocal(c.now);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->date.day, c.today.day);
        // A fresh vector for each case, so clampLines counts only that case's entries.
        std::vector<std::optional<int64_t>> clamped;
        const auto next = calendar.At(calendar.NextDate(c.due, clamped));
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, c.next);
        EXPECT_EQ(clamped.size(), c.clampLines);
    }
}

// The first weekday of a weekly schedule, and the stamp of the runner's log.
TEST(ScheduleFormat, WeekdaysAndStamps) {
    ZoneScope zone("Europe/Berlin");
    // 31 December 2026 is a Thursday, so a Sunday schedule first falls on 3 January 2027.
    const kvschedule::PrePostCalendar sunday({9, 0, "W", 7}, At(2026, 12, 31, 10, 0, CET),
                                             {2026, 12, 31});
    EXPECT_EQ(sunday.At(sunday.NextWeekday()), At(2027, 1, 3, 9, 0, CET));
    // Thursday is today, but 10:00 is past 09:00, so the first weekday moment is a week later, on
    // 7 January.
    const kvschedule::PrePostCalendar thursdayPassed({9, 0, "W", 4}, At(2026, 12, 31, 10, 0, CET),
                                                     {2026, 12, 31});
    EXPECT_EQ(thursdayPassed.At(thursdayPassed.NextWeekday()), At(2027, 1, 7, 9, 0, CET));
    EXPECT_EQ(kvschedule::Weekday({2026, 12, 31}), 4);
    // FormatStamp writes the day in two digits, the month abbreviated and a 12-hour time: 14:30
    // becomes 02:30 PM and 00:05 becomes 12:05 AM.
    EXPECT_EQ(kvschedule::FormatStamp(At(2011, 8, 5, 14, 30, CEST)), "05 Aug 2011 02:30 PM");
    EXPECT_EQ(kvschedule::FormatStamp(At(2027, 1, 1, 0, 5, CET)), "01 Jan 2027 12:05 AM");
    // AddMonths clamps 31 January plus one month to 28 February 2026, and DaysBetween counts 25
    // December to 1 January as 7 days.
    EXPECT_EQ(kvschedule::AddMonths({2026, 1, 31}, 1).day, 28);
    EXPECT_EQ(kvschedule::AddDays({2026, 12, 31}, 1).year, 2027);
    EXPECT_EQ(kvschedule::DaysBetween({2026, 12, 25}, {2027, 1, 1}), 7);
}

}  // namespace
