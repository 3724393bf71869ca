// One tick of the pre/post schedule, computed from the current time, the
// schedule line and the stored next moment, in the zone of each row.
#include "prepost_schedule.h"
#include "zone_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kvta::FileState;
using kvta::PrePostAction;
using kvta::StoredFile;
using kvta_test::At;
using kvta_test::ScopedZone;

// Opening line of a daily or weekly firing; monthly rows expect the differently worded
// kMonthStarted instead.
constexpr const char* kStarted = "TASK_SCHED: PrePost EvtTimer - PrePost Scheduled Task Started";
constexpr const char* kMonthStarted =
    "TASK_SCHED: PrePost EvtTimer - PrePost Schedule Task Started";
constexpr const char* kLapsed = "TASK_SCHED: PrePost EvtTimer - PrePost Schedule Lapsed";
// Minutes east of UTC, passed as the last argument of At to place a local time: 07:30 at CEST is
// 05:30 UTC.
constexpr int CEST = 120;
constexpr int CET = 60;

// A value-initialized StoredFile; the tests use it for a file that does not exist, and
// ReadStoredMoment gives no moment for it.
StoredFile Absent() {
    return {};
}
// The table expects a tick to treat this like an absent file: it fires at 07:30.
StoredFile Unreadable() {
    return {FileState::Unreadable, {}};
}
StoredFile Stored(const std::string& bytes) {
    return {FileState::Present, bytes};
}
// The same "seconds CR LF" text that NextRunFileText writes.
StoredFile StoredMoment(int64_t seconds) {
    return Stored(std::to_string(seconds) + "\r\n");
}

// `before` holds the start or lapse line, and `after` holds the "Returned DateTime" lines that
// only monthly rows produce.
struct TickCase {
    const char* name;
    const char* zone;
    int64_t now;
    const char* line;
    StoredFile stored;
    PrePostAction action;
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::optional<int64_t> next;  // empty: nothing is recorded
};

// With no stored file the minute rule shows: a daily 07:30 waits at 07:29:10, fires at 07:30:40
// and at 07:31:05, but lapses at 09:00, and then records the next day at 07:30. A stored moment
// that is empty, "-1", too large, or three days old lapses at 10:00 the same way.
std::vector<TickCase> TickCases() {
    const char* berlin = "Europe/Berlin";
    // Every Wait row records nothing and every Fire or Lapse row records a next moment. In these
    // rows W:7 is Sunday (2011-08-07). A monthly 31 falls on the last day of shorter months: 31
    // Jan is followed by 28 Feb, and 28 Feb by 31 Mar. The lapse from 15 Jun at 20 Aug logs each
    // monthly step, Jul, Aug and Sep, and keeps 15 Sep, the first one after now.
    return {
        {"daily, the minute before",
         berlin,
         At(2011, 8, 5, 7, 29, 10, CEST),
         "07:30:D:0",
         Absent(),
         PrePostAction::Wait,
         {},
         {},
         std::nullopt},
        {"daily, its minute",
         berlin,
         At(2011, 8, 5, 7, 30, 40, CEST),
         "07:30:D:0",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, a tick one minute late",
         berlin,
         At(2011, 8, 5, 7, 31, 5, CEST),
         "07:30:D:0",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, runner started after the time",
         berlin,
         At(2011, 8, 5, 9, 0, 0, CEST),
         "07:30:D:0",
         Absent(),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, stored moment three days old",
         berlin,
         At(2011, 8, 5, 10, 0, 0, CEST),
         "07:30:D:0",
         StoredMoment(At(2011, 8, 2, 7, 30, 0, CEST)),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, empty stored file reads as long past",
         berlin,
         At(2011, 8, 5, 10, 0, 0, CEST),
         "07:30:D:0",
         Stored(""),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, stored -1 reads as long past",
         berlin,
         At(2011, 8, 5, 10, 0, 0, CEST),
         "07:30:D:0",
         Stored("-1\r\n"),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, a stored number too large for a moment",
         berlin,
         At(2011, 8, 5, 10, 0, 0, CEST),
         "07:30:D:0",
         Stored("99999999999999999999999\r\n"),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"daily, an unreadable stored file counts as absent",
         berlin,
         At(2011, 8, 5, 7, 30, 0, CEST),
         "07:30:D:0",
         Unreadable(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 8, 6, 7, 30, 0, CEST)},
        {"weekly, not its weekday (Wednesday)",
         berlin,
         At(2011, 8, 3, 23, 0, 0, CEST),
         "23:00:W:7",
         Absent(),
         PrePostAction::Wait,
         {},
         {},
         std::nullopt},
        {"weekly, Sunday at its time",
         berlin,
         At(2011, 8, 7, 23, 0, 30, CEST),
         "23:00:W:7",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 8, 14, 23, 0, 0, CEST)},
        {"weekly, a stored moment off its weekday is a lapse",
         berlin,
         At(2011, 8, 5, 10, 0, 0, CEST),
         "23:00:W:7",
         StoredMoment(At(2011, 8, 2, 23, 0, 0, CEST)),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 7, 23, 0, 0, CEST)},
        {"weekly, off-weekday stored moment on weekday N before H:MM",
         berlin,
         At(2011, 8, 7, 22, 0, 0, CEST),
         "23:00:W:7",
         StoredMoment(At(2011, 8, 9, 23, 0, 0, CEST)),
         PrePostAction::Lapse,
         {kLapsed},
         {},
         At(2011, 8, 7, 23, 0, 0, CEST)},
        {"monthly 31, fired on 31 January",
         berlin,
         At(2011, 1, 31, 0, 30, 0, CET),
         "00:30:M:31",
         StoredMoment(At(2011, 1, 31, 0, 30, 0, CET)),
         PrePostAction::Fire,
         {kMonthStarted},
         {"TASK_SCHED: Returned DateTime - 28 Feb 2011 12:30 AM"},
         At(2011, 2, 28, 0, 30, 0, CET)},
        {"monthly 31, fired on the last of February",
         berlin,
         At(2011, 2, 28, 0, 30, 0, CET),
         "00:30:M:31",
         StoredMoment(At(2011, 2, 28, 0, 30, 0, CET)),
         PrePostAction::Fire,
         {kMonthStarted},
         {"TASK_SCHED: Returned DateTime - 31 Mar 2011 12:30 AM"},
         At(2011, 3, 31, 0, 30, 0, CEST)},
        {"monthly 31 in April, waits for the 30th",
         berlin,
         At(2011, 4, 10, 12, 0, 0, CEST),
         "00:30:M:31",
         Absent(),
         PrePostAction::Wait,
         {},
         {},
         std::nullopt},
        {"monthly 31 in April, fires on the 30th",
         berlin,
         At(2011, 4, 30, 0, 30, 0, CEST),
         "00:30:M:31",
         Absent(),
         PrePostAction::Fire,
         {kMonthStarted},
         {"TASK_SCHED: Returned DateTime - 31 May 2011 12:30 AM"},
         At(2011, 5, 31, 0, 30, 0, CEST)},
        {"monthly, lapsed moment steps from today",
         berlin,
         At(2011, 8, 20, 12, 0, 0, CEST),
         "07:30:M:15",
         StoredMoment(At(2011, 6, 15, 7, 30, 0, CEST)),
         PrePostAction::Lapse,
         {kLapsed},
         {"TASK_SCHED: Returned DateTime - 15 Jul 2011 07:30 AM",
          "TASK_SCHED: Returned DateTime - 15 Aug 2011 07:30 AM",
          "TASK_SCHED: Returned DateTime - 15 Sep 2011 07:30 AM"},
         At(2011, 9, 15, 7, 30, 0, CEST)},
        {"a moment after 2038 fires",
         berlin,
         At(2040, 2, 29, 7, 30, 20, CET),
         "07:30:D:0",
         StoredMoment(At(2040, 2, 29, 7, 30, 0, CET)),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2040, 3, 1, 7, 30, 0, CET)},
        {"spring-forward gap: 02:30 falls at 03:30, the next day is 02:30 again",
         berlin,
         At(2024, 3, 31, 3, 30, 10, CEST),
         "02:30:D:0",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2024, 4, 1, 2, 30, 0, CEST)},
        {"spring-forward gap, the stored moved moment",
         berlin,
         At(2024, 3, 31, 3, 30, 10, CEST),
         "02:30:D:0",
         StoredMoment(At(2024, 3, 31, 3, 30, 0, CEST)),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2024, 4, 1, 2, 30, 0, CEST)},
        {"weekly over the gap keeps 02:30",
         berlin,
         At(2024, 3, 31, 3, 30, 0, CEST),
         "02:30:W:7",
         StoredMoment(At(2024, 3, 31, 3, 30, 0, CEST)),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2024, 4, 7, 2, 30, 0, CEST)},
        {"monthly over the gap keeps 02:30",
         berlin,
         At(2024, 3, 31, 3, 30, 0, CEST),
         "02:30:M:31",
         StoredMoment(At(2024, 3, 31, 3, 30, 0, CEST)),
         PrePostAction::Fire,
         {kMonthStarted},
         {"TASK_SCHED: Returned DateTime - 30 Apr 2024 02:30 AM"},
         At(2024, 4, 30, 2, 30, 0, CEST)},
        {"fall-back overlap, first 02:30 fires",
         berlin,
         At(2024, 10, 27, 2, 30, 5, CEST),
         "02:30:D:0",
         StoredMoment(At(2024, 10, 27, 2, 30, 0, CEST)),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2024, 10, 28, 2, 30, 0, CET)},
        {"fall-back overlap, second 02:30 does not fire again",
         berlin,
         At(2024, 10, 27, 2, 30, 5, CET),
         "02:30:D:0",
         StoredMoment(At(2024, 10, 28, 2, 30, 0, CET)),
         PrePostAction::Wait,
         {},
         {},
         std::nullopt},
        {"New York, daily",
         "America/New_York",
         At(2011, 8, 5, 7, 30, 0, -240),
         "07:30:D:0",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 8, 6, 7, 30, 0, -240)},
        {"New York, across its spring gap",
         "America/New_York",
         At(2011, 3, 13, 3, 30, 0, -240),
         "02:30:D:0",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 3, 14, 2, 30, 0, -240)},
        {"UTC, daily",
         "UTC",
         At(2011, 8, 5, 7, 30, 0, 0),
         "07:30:D:0",
         Absent(),
         PrePostAction::Fire,
         {kStarted},
         {},
         At(2011, 8, 6, 7, 30, 0, 0)},
        {"an unknown period letter never acts",
         berlin,
         At(2011, 8, 5, 7, 30, 0, CEST),
         "07:30:X:5",
         Absent(),
         PrePostAction::Wait,
         {},
         {},
         std::nullopt},
        {"a lower-case letter never acts",
         berlin,
         At(2011, 8, 5, 7, 30, 0, CEST),
         "07:30:d:0",
         Absent(),
         PrePostAction::Wait,
         {},
         {},
         std::nullopt},
    };
}

TEST(TaskAppSchedule, PrePostTickTable) {
    for (const TickCase& c : TickCases()) {
        SCOPED_TRACE(c.name);
        // Scoped to one iteration, so each row's zone is in force only while its line is parsed
        // and its tick is computed.
        ScopedZone zone(c.zone);
        const kvta::PrePostConfig config = kvta::ParsePrePostLine(c.line);
        ASSERT_TRUE(config.valid);
        // The stored file comes in as a value, so each row sets its own state without a real
        // folder.
        const kvta::PrePostTick tick = kvta::ComputePrePostTick(c.now, config, c.stored);
        EXPECT_EQ(tick.action, c.action);
        EXPECT_EQ(tick.before, c.before);
        EXPECT_EQ(tick.after, c.after);
        // A tick records a next moment exactly when the row expects one, and never otherwise.
        EXPECT_EQ(tick.record, c.next.has_value());
        if (c.next) {
            // Asserted so that an empty optional is never dereferenced.
            ASSERT_TRUE(tick.next.has_value());
            EXPECT_EQ(*tick.next, *c.next);
        }
    }
}

TEST(TaskAppSchedule, NextRunFileHoldsFullSeconds) {
    ScopedZone zone("Europe/Berlin");
    const int64_t after2038 = At(2040, 2, 29, 7, 30, 0, CET);
    EXPECT_EQ(kvta::NextRunFileText(after2038), std::to_string(after2038) + "\r\n");
    // 14:30 CEST on 2011-08-06 is 12:30 UTC, which is 1312633800 seconds.
    EXPECT_EQ(kvta::NextRunFileText(At(2011, 8, 6, 14, 30, 0, CEST)), "1312633800\r\n");
    EXPECT_EQ(kvta::NextRunFileText(std::nullopt), "-1\r\n");
    // A missing moment and a negative one are both written as "-1".
    EXPECT_EQ(kvta::NextRunFileText(-3600), "-1\r\n");
    // Read back whole, and as the writer wrote it.
    EXPECT_EQ(kvta::ReadStoredMoment(Stored(kvta::NextRunFileText(after2038))), after2038);
    // Leading blanks and a '+' are accepted, and text after the digits is ignored.
    EXPECT_EQ(kvta::ReadStoredMoment(Stored("  +1312633800 junk")), 1312633800);
    // "-1" reads back as moment 0, a time in 1970, which is why the tick table treats it as long
    // past rather than absent.
    EXPECT_EQ(kvta::ReadStoredMoment(Stored("-1\r\n")), 0);
    // Only an absent file gives no moment, unlike the 0 read from "-1".
    EXPECT_EQ(kvta::ReadStoredMoment(Absent()), std::nullopt);
    // The day has two digits and the hour is on a 12-hour clock with AM or PM.
    EXPECT_EQ(kvta::NextRunLogLine(At(2011, 8, 6, 14, 30, 0, CEST)),
              "TASK_SCHED: NextRunPPSched - 06 Aug 2011 02:30 PM");
}

struct ParseCase {
    const char* line;
    bool valid;
};

TEST(TaskAppSchedule, PrePostLineParse) {
    // Rows pin the rules: the hour runs 0 to 23 and may have one digit; 07:15 is refused while :00
    // and :30 pass; D takes only 0, W takes 1 to 7, and M takes 1 to 31. Exactly four fields are
    // needed, though one trailing colon passes. The letter is not checked here.
    const ParseCase cases[] = {
        {"24:00:D:0", false}, {"-1:00:D:0", false},   {"07:15:D:0", false}, {"07:30:D:1", false},
        {"07:30:W:0", false}, {"07:30:W:8", false},   {"07:30:M:0", false}, {"07:30:M:32", false},
        {"07:30:D", false},   {"07:30:D:0:1", false}, {"", false},          {"07:30:D:0", true},
        {"7:30:D:0", true},   {"07:30:X:5", true},    {"07:30:d:0", true},  {"23:00:W:7", true},
        {"00:30:M:31", true}, {"07:30:D:0:", true},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        const kvta::PrePostConfig config = kvta::ParsePrePostLine(c.line);
        EXPECT_EQ(config.valid, c.valid);
        // Each parse logs exactly one line: the line echoed after the config prefix, or the
        // invalid message.
        ASSERT_EQ(config.log.size(), 1u);
        EXPECT_EQ(config.log[0],
                  c.valid ? std::string("TASK_SCHED: PrePost Schedule Config - ") + c.line
                          : std::string("TASK_SCHED: Invalid PrePost Config File"));
    }
    // A single-digit hour still parses to 7.
    EXPECT_EQ(kvta::ParsePrePostLine("7:30:D:0").hour, 7);
}

TEST(TaskAppSchedule, PrePostLoadLines) {
    using Lines = std::vector<std::string>;
    // A missing file and an unreadable one log different first lines, and both end with "Not
    // Started".
    EXPECT_EQ(kvta::LoadPrePostConfig(Absent()).log,
              (Lines{"TASK_SCHED: No PrePost Config File Found",
                     "TASK_SCHED: PrePost EvtTimer Not Started"}));
    EXPECT_EQ(kvta::LoadPrePostConfig(Unreadable()).log,
              (Lines{"TASK_SCHED: Error Opening PrePost Config File",
                     "TASK_SCHED: PrePost EvtTimer Not Started"}));
    // An hour of 25 logs "Found", then the invalid message twice, then "Not Started".
    EXPECT_EQ(
        kvta::LoadPrePostConfig(Stored("25:00:D:0\r\n")).log,
        (Lines{"TASK_SCHED: PrePost Config File Found", "TASK_SCHED: Invalid PrePost Config File",
               "TASK_SCHED: Invalid PrePost Config File",
               "TASK_SCHED: PrePost EvtTimer Not Started"}));
    // The UTF-8 byte order mark is skipped, the first line alone is used, and the stray "x" line
    // is neither parsed nor logged.
    const kvta::PrePostConfig ok =
        kvta::LoadPrePostConfig(Stored("\xEF\xBB\xBF"
                                       "14:30:D:0\r\nx\r\n"));
    EXPECT_TRUE(ok.valid);
    // A valid load logs no "Not Started" line.
    EXPECT_EQ(ok.log, (Lines{"TASK_SCHED: PrePost Config File Found",
                             "TASK_SCHED: PrePost Schedule Config - 14:30:D:0"}));
}

}  // namespace
