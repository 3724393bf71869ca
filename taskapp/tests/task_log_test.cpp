// The runner's log: the line form and the rotation at start-up.
#include "task_log.h"
#include "zone_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using kvta_test::At;
using kvta_test::ScopedZone;

// Reads in binary so the CRLF line ends stay as written; a missing file yields an empty string
// because the stream reads nothing.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TaskAppLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests out of each other's
        // folders, and remove_all clears leftovers from an earlier run that died before TearDown.
        dir_ = fs::temp_directory_path() /
               ("taskapp_log_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Fills the log with exactly bytes characters cycling a to z, so 512001 gives one byte over
    // the size the rotation tests probe; binary mode adds no line-end translation.
    void WriteLog(size_t bytes) {
        std::string text;
        for (size_t i = 0; i < bytes; ++i)
            text += static_cast<char>('a' + i % 26);
        std::ofstream(dir_ / kvta::kLogName, std::ios::binary) << text;
    }
    fs::path dir_;
    // The zone holds for the fixture's lifetime, so the stamps below read as Berlin local time.
    ScopedZone zone_{"Europe/Berlin"};
    const int64_t now_ = At(2011, 8, 5, 14, 30, 12, 120);
    // Open appends this line on every start, stamped with the minute of the time it is given.
    const std::string banner_ =
        "05 Aug 2011 02:30 PM: ------------------ 1.0.5.0 (build 20110805) "
        "----------------------\r\n";
};

TEST_F(TaskAppLog, LineForm) {
    // 14:30:12 prints as 02:30 PM: a twelve-hour clock, English month, minute precision, CRLF end.
    EXPECT_EQ(kvta::EncodeLogLine(now_, "TASK_SCHED: Startup"),
              "05 Aug 2011 02:30 PM: TASK_SCHED: Startup\r\n");
    // Same minute, same stamp; no seconds.
    EXPECT_EQ(kvta::EncodeLogLine(now_ + 40, "x"), "05 Aug 2011 02:30 PM: x\r\n");
    // The hour after midnight shows as 12, so 00:05 becomes 12:05 AM.
    EXPECT_EQ(kvta::EncodeLogLine(At(2011, 8, 5, 0, 5, 0, 120), "x"),
              "05 Aug 2011 12:05 AM: x\r\n");
    // Up to U+00FF as single bytes; cut at the first character above.
    EXPECT_EQ(kvta::EncodeLogLine(
                  now_, "TASK_SCHED: PrePost Schedule Config - 07:30\xC3\xA9:\xC4\x80:D:0"),
              "05 Aug 2011 02:30 PM: TASK_SCHED: PrePost Schedule Config - 07:30\xE9:\r\n");
}

TEST_F(TaskAppLog, StampsKeepEnglishMonthsInAGermanLocale) {
    // A German LC_TIME, built beside the test when the system has none.
    const fs::path locales = dir_ / "locales";
    const char* name = "de_DE.UTF-8";
    // Without the locale on the system, localedef builds it into the test folder and LOCPATH tells
    // the C library to look there.
    if (!std::setlocale(LC_TIME, name)) {
        fs::create_directories(locales);
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (locales / name).string() + "' >/dev/null 2>&1";
        // The exit status sits in bits 8 to 15 of the value system returns, so this requires
        // localedef to exit with zero.
        ASSERT_EQ(std::system(command.c_str()) & 0xFF00, 0) << command;
        setenv("LOCPATH", locales.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_TIME, name), nullptr);
    }
    char german[64];
    const std::time_t t = static_cast<std::time_t>(At(2011, 3, 5, 14, 30, 0, 60));
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(german, sizeof german, "%b", &tm);
    EXPECT_STREQ(german, "Mär");  // the locale is really in force
    // The stamp keeps Mar even though strftime's %b just gave the German name.
    EXPECT_EQ(kvta::EncodeLogLine(t, "x"), "05 Mar 2011 02:30 PM: x\r\n");
    // Restores LC_TIME and LOCPATH so later tests in the same process see no German names.
    std::setlocale(LC_TIME, "C");
    unsetenv("LOCPATH");
}

TEST_F(TaskAppLog, FirstStartWritesTheBanner) {
    kvta::TaskLog log;
    ASSERT_TRUE(log.Open(dir_.string(), now_));
    log.Write(now_, "TASK_SCHED: Startup");
    EXPECT_EQ(ReadAll(dir_ / kvta::kLogName),
              banner_ + "05 Aug 2011 02:30 PM: TASK_SCHED: Startup\r\n");
    EXPECT_FALSE(fs::exists(dir_ / kvta::kOldLogName));
}

TEST_F(TaskAppLog, NotRotatedAtTheLimit) {
    // Exactly 512000 bytes is left in place, while 512001 rotates, so rotation needs the size to
    // be strictly above 512000.
    WriteLog(512000);
    const std::string before = ReadAll(dir_ / kvta::kLogName);
    kvta::TaskLog log;
    ASSERT_TRUE(log.Open(dir_.string(), now_));
    EXPECT_EQ(ReadAll(dir_ / kvta::kLogName), before + banner_);
    EXPECT_FALSE(fs::exists(dir_ / kvta::kOldLogName));
}

TEST_F(TaskAppLog, RotatedPastTheLimit) {
    WriteLog(512001);
    const std::string before = ReadAll(dir_ / kvta::kLogName);
    kvta::TaskLog log;
    ASSERT_TRUE(log.Open(dir_.string(), now_));
    // Rotation moves the whole former text to the old log's name and restarts the log with a
    // Rotated Log line before the banner.
    EXPECT_EQ(ReadAll(dir_ / kvta::kOldLogName), before);
    EXPECT_EQ(ReadAll(dir_ / kvta::kLogName),
              "05 Aug 2011 02:30 PM: --------------- Rotated Log ---------------\r\n" + banner_);
}

TEST_F(TaskAppLog, FailedCopyKeepsTheLog) {
    WriteLog(512001);
    const std::string before = ReadAll(dir_ / kvta::kLogName);
    // The old log's name is taken by a folder that is not empty: the copy cannot land.
    fs::create_directories(dir_ / kvta::kOldLogName / "held");
    kvta::TaskLog log;
    ASSERT_TRUE(log.Open(dir_.string(), now_));
    // When the copy fails, Open still succeeds and only appends the banner, keeping the oversized
    // log whole.
    EXPECT_EQ(ReadAll(dir_ / kvta::kLogName), before + banner_);
    EXPECT_TRUE(fs::is_directory(dir_ / kvta::kOldLogName));
}

}  // namespace
