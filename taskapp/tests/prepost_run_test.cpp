// A pre/post tick against a real data folder: the request in a real state
// database and the next moment in its file.
#include "prepost_run.h"
#include "zone_fixture.h"

#include <kvStateDb.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvta_test::At;
using kvta_test::ScopedZone;
using Lines = std::vector<std::string>;

// Logged first by both firing tests below; a lapse would log a different first line.
constexpr const char* kStarted = "TASK_SCHED: PrePost EvtTimer - PrePost Scheduled Task Started";

class TaskAppPrePostRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name give each test and each concurrent run of the suite a
        // folder of its own.
        dir_ = fs::temp_directory_path() /
               ("taskapp_pp_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Emptied first so that a folder left by a killed earlier run cannot already hold a
        // next-run file or database.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A daily time of 14:30; the assertion stops the test before any tick runs with an
        // unparsed schedule.
        config_ = kvta::ParsePrePostLine("14:30:D:0");
        ASSERT_TRUE(config_.valid);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ignored);
    }
    std::string NextRun() const {
        // Reads the bytes as written, CR LF included; a missing file yields an empty string.
        std::ifstream in(dir_ / kvta::kNextRunName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The request as the service would read it, through the state database library.
    std::u16string PrePostRequest() const {
        std::u16string path;
        // Each byte is widened to one char16_t unit to form the path the library takes.
        for (char c : (dir_ / "KVAgent.db").string())
            path += static_cast<char16_t>(static_cast<unsigned char>(c));
        ZQSDB_DBHANDLE db = nullptr;
        EXPECT_EQ(ZQSDB_openDB(path.c_str(), &db), 0u);
        char16_t value[512] = {};
        // Zero means the key was found; any other result becomes "<absent>" so a mismatch prints
        // readably.
        const DWORD found = ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, u"KVW_VSS_PREPOST", value);
        ZQSDB_closeDB(&db);
        return found == 0 ? std::u16string(value) : u"<absent>";
    }

    fs::path dir_;
    // Berlin, so the 120-minute offsets given to At match the local 14:30 the schedule means.
    ScopedZone zone_{"Europe/Berlin"};
    kvta::PrePostConfig config_;
    const std::string nextLine_ = "TASK_SCHED: NextRunPPSched - 06 Aug 2011 02:30 PM";
};

TEST_F(TaskAppPrePostRun, FiresSetsTheRequestAndRecordsTomorrow) {
    Lines log;
    // At 14:29:37, still before the scheduled minute, nothing is logged or recorded.
    EXPECT_EQ(kvta::RunPrePostTick(dir_.string(), At(2011, 8, 5, 14, 29, 37, 120), config_, log),
              kvta::PrePostAction::Wait);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(fs::exists(dir_ / kvta::kNextRunName));

    EXPECT_EQ(kvta::RunPrePostTick(dir_.string(), At(2011, 8, 5, 14, 30, 37, 120), config_, log),
              kvta::PrePostAction::Fire);
    EXPECT_EQ(log,
              (Lines{kStarted, "TASK_SCHED: PrePost EvtTimer - Set PrePost Flag OK", nextLine_}));
    EXPECT_EQ(NextRun(), "1312633800\r\n");  // 2011-08-06 14:30 CEST
    EXPECT_EQ(PrePostRequest(), u"Y");

    // The next tick in the same minute finds tomorrow's moment.
    log.clear();
    // The file written by the firing tick now holds tomorrow's moment, so a second tick in the
    // same minute waits instead of firing twice.
    EXPECT_EQ(kvta::RunPrePostTick(dir_.string(), At(2011, 8, 5, 14, 30, 50, 120), config_, log),
              kvta::PrePostAction::Wait);
    EXPECT_TRUE(log.empty());
}

TEST_F(TaskAppPrePostRun, UnopenableDatabaseIsLogged) {
    // A non-empty folder at the database's path cannot be opened as a database; the tick still
    // fires, logs the failure and records the next moment.
    fs::create_directories(dir_ / "KVAgent.db" / "held");
    Lines log;
    EXPECT_EQ(kvta::RunPrePostTick(dir_.string(), At(2011, 8, 5, 14, 30, 37, 120), config_, log),
              kvta::PrePostAction::Fire);
    EXPECT_EQ(log, (Lines{kStarted, "TASK_SCHED: PrePost EvtTimer - Set PrePost Flag Failed",
                          nextLine_}));
    EXPECT_EQ(NextRun(), "1312633800\r\n");
}

TEST_F(TaskAppPrePostRun, NextRunThatCannotBeReplaced) {
    // A non-empty folder at the file's name cannot be replaced, so only the error line is logged
    // and no date line follows.
    fs::create_directories(dir_ / kvta::kNextRunName / "held");
    Lines log;
    kvta::RecordNextRun(dir_.string(), At(2011, 8, 6, 14, 30, 0, 120), log);
    EXPECT_EQ(log,
              (Lines{"TASK_SCHED: PrePost EvtTimer - PrePost Unable to Create NextRunPPSched"}));
}

TEST_F(TaskAppPrePostRun, MomentAfter2038IsWrittenWhole) {
    Lines log;
    const int64_t moment = At(2040, 2, 29, 7, 30, 0, 60);
    kvta::RecordNextRun(dir_.string(), moment, log);
    EXPECT_EQ(NextRun(), std::to_string(moment) + "\r\n");
    // The moment is past the largest 32-bit signed value, so the exact text above proves it was
    // written from the full 64-bit number.
    EXPECT_GT(moment, 2147483647);
    EXPECT_EQ(log, (Lines{"TASK_SCHED: NextRunPPSched - 29 Feb 2040 07:30 AM"}));
    // Built on the path itself: GCC 12's optimizer misreads a string moved into
    // a path here as an overread (-Wstringop-overread).
    fs::path temporary = dir_ / kvta::kNextRunName;
    temporary += ".tmp";
    // No temporary file may be left behind once the moment is in place.
    EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
