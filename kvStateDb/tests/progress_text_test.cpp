// Progress texts of a running full backup at given clock readings.
#include <kvStateDb.h>

#include "progress_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv::statedb::FormatProgress;

struct Progress {
    // The odd starting value makes any case where FormatProgress never writes the percent fail.
    DWORD percent = 12345;
    std::u16string elapsed;
    std::u16string remaining;
};

constexpr ULONGLONG kStart = 13'000'000'000ull;  // some moment in seconds since 1601

// Runs FormatProgress with the clock at kStart plus elapsedSeconds, writing into junk-filled
// buffers so that a text that is never written shows up as "junk".
Progress Measure(ULONGLONG elapsedSeconds, ULONGLONG total, ULONGLONG done, bool showSeconds) {
    Progress result;
    WCHAR elapsed[ZQSDB_TEXT_CHARS] = u"junk";
    WCHAR remaining[ZQSDB_TEXT_CHARS] = u"junk";
    // The last argument carries the three outputs: the percent and the two text buffers.
    FormatProgress(kStart + elapsedSeconds, kStart, total, done, showSeconds,
                   {&result.percent, elapsed, remaining});
    result.elapsed = elapsed;
    result.remaining = remaining;
    return result;
}

struct Case {
    const char* what;
    ULONGLONG elapsed, total, done;
    bool showSeconds;
    DWORD percent;
    const char16_t* elapsedText;
    const char16_t* remainingText;
};

TEST(ProgressTexts, TextsAndFiguresOfEachSituation) {
    // Worked case "remaining hours start from zero": 7500 s is 2 h 5 min, shown as "02:05"; 7500
    // of 9000 gives 83 percent (83.3 truncated); the remaining 1500 units at one unit per second
    // take 1500 s, or 25 min, shown as "00:25". In "done above total", the percent stops at 100.
    const Case cases[] = {
        {"nothing to do", 10, 0, 0, false, 100, u"00:00", u"< 1 min"},
        {"one hour, minutes only", 3600, 100, 50, false, 50, u"01:00", u"< 1 min"},
        {"59 s shows no minute", 59, 1000, 0, false, 0, u"00:00", u"--:--"},
        {"one minute with seconds", 60, 1000, 0, true, 0, u"00:01:00", u"--:--:--"},
        {"hours minutes seconds", 3661, 1000, 0, true, 0, u"01:01:01", u"--:--:--"},
        {"rate below one unit per second", 7500, 1000, 800, false, 80, u"02:05", u"< 1 min"},
        {"remaining hours start from zero", 7500, 9000, 7500, false, 83, u"02:05", u"00:25"},
        {"remaining with seconds", 7500, 9000, 7500, true, 83, u"02:05:00", u"00:25:00"},
        {"very start", 0, 1000, 0, false, 0, u"00:00", u"--:--"},
        {"very start with seconds", 0, 1000, 0, true, 0, u"00:00:00", u"--:--:--"},
        {"started, nothing done", 30, 1000, 0, false, 0, u"00:00", u"--:--"},
        {"done above total", 1, 100, 150, false, 100, u"00:00", u"< 1 min"},
        {"done above total with seconds", 1, 100, 150, true, 100, u"00:00:01", u"< 1 sec"},
        {"hours beyond two digits", 360000, 1000, 1, false, 0, u"100:00", u"--:--"},
        {"remaining over a minute", 10, 10000, 1000, false, 10, u"00:00", u"00:01"},
    };
    // Each expectation names its case, so a failure points to the situation that broke.
    for (const Case& c : cases) {
        const Progress p = Measure(c.elapsed, c.total, c.done, c.showSeconds);
        EXPECT_EQ(p.percent, c.percent) << c.what;
        EXPECT_EQ(p.elapsed, c.elapsedText) << c.what;
        EXPECT_EQ(p.remaining, c.remainingText) << c.what;
    }
}

TEST(ProgressTexts, ClockThatWentBackCountsAsNoTimeElapsed) {
    Progress p;
    WCHAR elapsed[ZQSDB_TEXT_CHARS];
    WCHAR remaining[ZQSDB_TEXT_CHARS];
    // The clock reads an hour before the start: elapsed shows zero and remaining is unknown, but
    // the percent still comes from 500 of 1000.
    FormatProgress(kStart - 3600, kStart, 1000, 500, false, {&p.percent, elapsed, remaining});
    EXPECT_EQ(p.percent, 50u);
    EXPECT_EQ(std::u16string(elapsed), u"00:00");
    EXPECT_EQ(std::u16string(remaining), u"--:--");
}

TEST(ProgressTexts, ExportReadsTheMachineClock) {
    DWORD percent = 0;
    WCHAR elapsed[ZQSDB_TEXT_CHARS];
    WCHAR remaining[ZQSDB_TEXT_CHARS];
    // A start in the far future: the clock seems to have gone back.
    EXPECT_EQ(0u, ZQSDB_progress(~0ull, 10, 5, &percent, elapsed, remaining, 1));
    EXPECT_EQ(percent, 50u);
    EXPECT_EQ(std::u16string(elapsed), u"00:00:00");
    // A start at 1601: elapsed is centuries, and still formatted in full.
    EXPECT_EQ(0u, ZQSDB_progress(0, 10, 10, &percent, elapsed, remaining, 0));
    EXPECT_EQ(percent, 100u);
    EXPECT_GT(std::u16string(elapsed).size(), 6u);
}

}  // namespace
