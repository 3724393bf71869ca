// The live snapshot asked for when protection is paused, in the test process
// against the backup server stand-in behind the real SSH client and sshd,
// with a real KVAgent.db in a test machine's data folder: what the server
// logged, what the agent logs for each answer, and that the session's
// identity file is gone on every path.
#include <gtest/gtest.h>
#include <kvtest/installation_setting.h>
#include <kvtest/testbed_instance.h>
#include <stdlib.h>
#include <win32/file.h>
#include <win32/wtext.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_snapshot.h"
#include "settings_fixture.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

constexpr const char* kClient = "pc-one";
constexpr const char* kClientId = "4242000017";

// Texts in failure messages as text.
std::vector<std::string> Lines(const LiveSnapshotOutcome& outcome) {
    std::vector<std::string> lines;
    for (const wxString& line : outcome.logLines) {
        lines.push_back(line.utf8_string());
    }
    return lines;
}

class AgentStateLiveSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testing::StartGuiAndMachine(machine_));
        char pattern[] = "/tmp/kvagent-snapshot-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::string reason;
        if (!testbed_.Start(folder_, reason)) {
            GTEST_SKIP() << reason;
        }
        setenv("PUTTYDIR", testbed_.puttyDir().c_str(), 1);
        ASSERT_TRUE(kv::testing::SetInstallationSetting(u"SharedText", testbed_.sharedText()));
        ASSERT_TRUE(kv::testing::SetInstallationSetting(u"KeyFile", testbed_.keyFile()));
        ASSERT_TRUE(testbed_.AddClient(kClient, "Secret-77", kClientId));
        ASSERT_TRUE(machine_->StoreConfig(kClient, testbed_.address().c_str(), kClientId, "1"));
        ASSERT_EQ(ZQSDB_openDB(u"KVAgent.db", &database_), ZQSDB_SUCCESS);
        WideBuffer folder{};
        const DWORD length = GetCurrentDirectoryW(kWideBufferChars, folder);
        ASSERT_GT(length, 0u);
        workingFolder_ = wxString::FromUTF8(kv::ToUtf8(folder));
    }

    void TearDown() override {
        ZQSDB_closeDB(&database_);
        testbed_.Stop();
        unsetenv("PUTTYDIR");
        machine_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    bool IdentityFileLeft() const {
        return std::filesystem::exists(machine_->DataFile("identity.ppk"));
    }

    // The server's records of "live snap" for the client, one line each.
    std::vector<std::string> SnapRecords() const {
        std::vector<std::string> records;
        std::istringstream log(testbed_.CommandLog());
        std::string line;
        while (std::getline(log, line)) {
            if (line.find(std::string("live snap ") + kClient + " " + kClientId) !=
                std::string::npos) {
                records.push_back(line);
            }
        }
        return records;
    }

    std::unique_ptr<testing::SettingsMachine> machine_;
    std::string folder_;
    kv::testing::TestbedInstance testbed_;
    ZQSDB_DBHANDLE database_ = nullptr;
    wxString workingFolder_;
};

TEST_F(AgentStateLiveSnapshot, TakenWithAValidCheckValueAndNoIdentityFileLeft) {
    const LiveSnapshotOutcome outcome = TakeLiveSnapshot(database_, workingFolder_);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Lines(outcome), (std::vector<std::string>{"AGENT: CREATE_SNAPSHOT_OK"}));
    const std::vector<std::string> records = SnapRecords();
    ASSERT_EQ(records.size(), 1u) << testbed_.CommandLog();
    // The server checked the value and answered: a wrong one is "FAIL check".
    EXPECT_NE(records[0].find("\"answer\": \"CLTOK\""), std::string::npos) << records[0];
    EXPECT_FALSE(IdentityFileLeft());
}

TEST_F(AgentStateLiveSnapshot, TheServersRefusalsAreFailuresWithTheirLines) {
    struct Case {
        const char* answer;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"NOSNAP", {"AGENT: CREATE_SNAPSHOT_FAILED"}},
        {"NOLOCK", {"AGENT: CREATE_SNAPSHOT_LIVE_NOLOCK", "AGENT: CREATE_SNAPSHOT_FAILED"}},
        // The server took no snapshot: a failure, named.
        {"NOCID", {"AGENT: CREATE_SNAPSHOT_FAILED ZQNET_ERR_NETAPI_LIVE_NOCID"}},
    };
    for (const Case& c : cases) {
        testbed_.Control(std::string(R"({"answer": {"live snap": ")") + c.answer + "\"}}");
        const LiveSnapshotOutcome outcome = TakeLiveSnapshot(database_, workingFolder_);
        EXPECT_EQ(outcome.result, 1) << c.answer;
        EXPECT_EQ(Lines(outcome), c.lines) << c.answer;
        EXPECT_FALSE(IdentityFileLeft()) << c.answer;
    }
    EXPECT_EQ(SnapRecords().size(), 3u);
}

TEST_F(AgentStateLiveSnapshot, NoConfigRowAsksNothingAndLeavesNoIdentityFile) {
    // The identity file was written before the config row is read: the
    // failed read removes it again.
    const LiveSnapshotOutcome outcome = TakeLiveSnapshot(nullptr, workingFolder_);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(Lines(outcome),
              (std::vector<std::string>{"AGENT: GETCONFIG() ErrCode: ZQSDB_DB_GETDATA_FAIL",
                                        "AGENT: CREATE_SNAPSHOT_FAILED"}));
    EXPECT_FALSE(IdentityFileLeft());
    EXPECT_TRUE(SnapRecords().empty());
}

TEST_F(AgentStateLiveSnapshot, AnUnreadableKeyIsAnIdentityError) {
    ASSERT_TRUE(kv::testing::SetInstallationSetting(u"KeyFile", folder_ + "/no-such-key"));
    const LiveSnapshotOutcome outcome = TakeLiveSnapshot(database_, workingFolder_);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(Lines(outcome), (std::vector<std::string>{"AGENT: CREATE_SSHID_ERROR",
                                                        "AGENT: CREATE_SNAPSHOT_FAILED"}));
    EXPECT_FALSE(IdentityFileLeft());
    EXPECT_TRUE(SnapRecords().empty());
}

}  // namespace
}  // namespace kvagent
