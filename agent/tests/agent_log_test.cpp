// The agent's log in a folder of its own: the line form, the rotation (the log
// is emptied only once its copy exists) and the failure notifier.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "working_folder.h"
#include "agent_log.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs each case in a fresh working folder, as the agent runs in the data folder.
class AgentLog : public ::testing::Test {
protected:
    void SetUp() override {
        working_.emplace("kvagent-log");
        ASSERT_TRUE(working_->Ready());
        folder_ = working_->Path();
    }
    void TearDown() override {
        kvagent::SetLogFailureNotifier(nullptr);
        chmod(folder_.c_str(), 0700);
        working_.reset();
    }

    static void WriteBytes(const std::string& name, size_t size) {
        std::ofstream out(name, std::ios::binary);
        out << std::string(size, 'x');
    }

    std::optional<kvagent::testing::FreshWorkingFolder> working_;
    std::string folder_;
};

TEST_F(AgentLog, AgentLogLineHasCtimeDashMessageAndCrLf) {
    ASSERT_TRUE(kvagent::WriteAgentLog("AGENT: TEST_LINE"));
    ASSERT_TRUE(kvagent::WriteAgentLog(wxString::FromUTF8("Sauvegarde \xc3\xa9\xe6\x97\xa5")));
    std::string log = ReadAll("kvagent.log");
    std::regex form(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]{4} - AGENT: TEST_LINE\r\n"
        "[A-Za-z]{3} [A-Za-z]{3} [ 0-9]{2} [0-9:]{8} [0-9]{4} - Sauvegarde "
        "\xc3\xa9\xe6\x97\xa5\r\n");
    EXPECT_TRUE(std::regex_match(log, form)) << log;
}

// The threshold is strict; a rotated log keeps every byte in kvagent.old and
// holds only the rotation line.
TEST_F(AgentLog, AgentLogRotatesAboveThreshold) {
    struct Case {
        size_t size;
        bool rotated;
    };
    for (Case c : {Case{512000, false}, Case{512001, true}}) {
        unlink("kvagent.old");
        WriteBytes("kvagent.log", c.size);
        kvagent::RotateAgentLog();
        struct stat info;
        if (c.rotated) {
            ASSERT_EQ(stat("kvagent.old", &info), 0);
            EXPECT_EQ(static_cast<size_t>(info.st_size), c.size);
            EXPECT_EQ(ReadAll("kvagent.old"), std::string(c.size, 'x'));
            std::string log = ReadAll("kvagent.log");
            EXPECT_EQ(log.size(), 24u + 3u + 33u + 2u) << log;
            EXPECT_NE(log.find(" - ---------- Rotated Log ----------\r\n"), std::string::npos);
        } else {
            EXPECT_NE(stat("kvagent.old", &info), 0);
            EXPECT_EQ(ReadAll("kvagent.log").size(), c.size);
        }
    }
    // No log at all: nothing is created.
    unlink("kvagent.log");
    kvagent::RotateAgentLog();
    EXPECT_NE(access("kvagent.log", F_OK), 0);
}

// A copy that cannot be made (kvagent.old is a folder here) leaves the log
// whole: the lines are never dropped without their copy.
TEST_F(AgentLog, AgentLogFailedCopyKeepsTheLog) {
    WriteBytes("kvagent.log", 600000);
    ASSERT_EQ(mkdir("kvagent.old", 0700), 0);
    kvagent::RotateAgentLog();
    EXPECT_EQ(ReadAll("kvagent.log"), std::string(600000, 'x'));
    EXPECT_NE(access("kvagent.old.new", F_OK), 0);
}

// An unopenable log reports false and tells the notifier once per line.
TEST_F(AgentLog, AgentLogUnopenableTellsTheNotifier) {
    int told = 0;
    kvagent::SetLogFailureNotifier([&] { ++told; });
    ASSERT_EQ(mkdir("kvagent.log", 0700), 0);
    EXPECT_FALSE(kvagent::WriteAgentLog("one"));
    EXPECT_FALSE(kvagent::WriteAgentLog("two"));
    EXPECT_EQ(told, 2);
}

}  // namespace
