// The runner's message as the agent reads it, and the removal of the
// schedule files in a real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_state_test_support.h"
#include "runner_link_files.h"

namespace {

// Checks two things used with the backup runner. ReadRunnerMessage turns the bytes received from
// the runner into a started flag and one log line. The schedule-file removals delete files in a
// given folder and report a result with the log lines they produced, in order. The removal tests
// run against real files in a fresh temporary folder that the fixture creates before each test and
// deletes with its contents after.
TEST(AgentStateRunner, MessageMeaning) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool started;
    };
    // A message means a started backup only when at least six bytes arrive and the first is 0x40.
    // A 0x40 in the second position does not count, and every other case gives the UNKNOWN_INVALID
    // line.
    const Case cases[] = {
        {{0x40, 0, 0, 0, 0, 0}, true},
        {{0x40, 1, 2, 3, 4, 5}, true},  // the other bytes are not looked at
        {{0x40, 0, 0}, false},          // a short message is no message
        {{}, false},
        {{0x50, 0, 0, 0, 0, 0}, false},
        {{0x00, 0x40, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        kvagent::RunnerMessage message = kvagent::ReadRunnerMessage(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(message.startedBackup, c.started) << c.bytes.size();
        EXPECT_EQ(message.logLine, c.started ? "AGENT: SOCKET_MSG SCHEDULE_BSI_START"
                                             : "AGENT: SOCKET_MSG UNKNOWN_INVALID");
    }
}

class AgentStateRunnerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX part in place, so the name must be a writable array; if it
        // fails, the ASSERT stops SetUp and the test does not run.
        char folder[] = "/tmp/agent_state_runner_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // The content does not matter to the removals; only whether the file exists does.
    void Write(const char* name) { std::ofstream(folder_ + "/" + name) << "x\r\n"; }
    bool Exists(const char* name) { return std::filesystem::exists(folder_ + "/" + name); }

    std::string folder_;
};

TEST_F(AgentStateRunnerFiles, ScheduleRemoval) {
    // On the empty folder a missing ScheduleCfg yields result false and a NO_ line rather than a
    // FAILED one.
    kvagent::FileRemoval none = kvagent::DeleteScheduleCfg(folder_);
    EXPECT_FALSE(none.result);
    EXPECT_EQ(none.logLines, (std::vector<wxString>{"AGENT: BSI_SCHEDULE_CFG_DELETE",
                                                    "AGENT: NO_BSI_SCHEDULE_CFG"}));
    Write("ScheduleCfg");
    kvagent::FileRemoval removed = kvagent::DeleteScheduleCfg(folder_);
    EXPECT_TRUE(removed.result);
    EXPECT_EQ(removed.logLines, (std::vector<wxString>{"AGENT: BSI_SCHEDULE_CFG_DELETE",
                                                       "AGENT: BSI_SCHEDULE_CFG_DELETE OK"}));
    EXPECT_FALSE(Exists("ScheduleCfg"));
}

TEST_F(AgentStateRunnerFiles, PrePostRemoval) {
    struct Case {
        bool schedule;
        bool nextRun;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {false,
         false,
         {"AGENT: PREPOST_SCHEDULE_CFG_DELETE", "AGENT: NO_PREPOST_SCHEDULE_CFG",
          "AGENT: NO_PREPOST_NEXTRUNSCHED"}},
        {true,
         false,
         {"AGENT: PREPOST_SCHEDULE_CFG_DELETE", "AGENT: PREPOST_SCHEDULE_CFG_DELETE OK",
          "AGENT: NO_PREPOST_NEXTRUNSCHED"}},
        {true,
         true,
         {"AGENT: PREPOST_SCHEDULE_CFG_DELETE", "AGENT: PREPOST_SCHEDULE_CFG_DELETE OK",
          "AGENT: PREPOST_NEXTRUNSCHED_DELETE OK"}},
    };
    // folder_ is shared across rows; each row relies on the previous removal having emptied it,
    // and writes its own files again. Unlike DeleteScheduleCfg, the result is true even when
    // neither file existed.
    for (const Case& c : cases) {
        if (c.schedule) {
            Write("PPScheduleCfg");
        }
        if (c.nextRun) {
            Write("NextRunPPSched");
        }
        kvagent::FileRemoval removal = kvagent::DeletePrePostScheduleFiles(folder_);
        EXPECT_TRUE(removal.result);
        EXPECT_EQ(removal.logLines, c.lines);
        EXPECT_FALSE(Exists("PPScheduleCfg"));
        EXPECT_FALSE(Exists("NextRunPPSched"));
    }
}

// A schedule that cannot be removed (here a folder of that name with a file
// in it) is told, and stays.
TEST_F(AgentStateRunnerFiles, RemovalRefused) {
    // A non-empty folder under the schedule's name cannot be removed as a file, so the removal
    // fails and the entry stays.
    std::filesystem::create_directories(folder_ + "/ScheduleCfg");
    Write("ScheduleCfg/inside");
    kvagent::FileRemoval refused = kvagent::DeleteScheduleCfg(folder_);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.logLines.back(), "AGENT: BSI_SCHEDULE_CFG_DELETE FAILED");
    EXPECT_TRUE(Exists("ScheduleCfg"));
}

}  // namespace
