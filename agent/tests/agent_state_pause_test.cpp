// Pausing and resuming protection in the test process, with a real
// KVAgent.db in a test machine's data folder and the backup server stand-in
// behind the real SSH client and sshd: the live snapshot (what the server
// logged, what the agent logs for each answer, the session's identity file
// gone on every path), and the switch itself (the private value, the
// protection thread restarted once the old one ended with the windows
// disabled meanwhile, the bounded wait, a value that cannot be written).
#include <gtest/gtest.h>
#include <kvtest/installation_setting.h>
#include <kvtest/testbed_instance.h>
#include <stdlib.h>
#include <win32/file.h>
#include <win32/time.h>
#include <win32/wtext.h>

#include <wx/frame.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_snapshot.h"
#include "sync_switch.h"
#include "dialog_test_gui.h"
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
        std::string skip;
        ASSERT_NO_FATAL_FAILURE(
            testing::StartLoginTestbed(testbed_, "kvagent-snapshot", folder_, skip));
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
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
        testing::StopLoginTestbed(testbed_, folder_);
        machine_.reset();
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
    // failed read removes it again. Its line ends with the error's name and
    // a line feed.
    const LiveSnapshotOutcome outcome = TakeLiveSnapshot(nullptr, workingFolder_);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(Lines(outcome),
              (std::vector<std::string>{"AGENT: GETCONFIG() ErrCode: ZQSDB_DB_GETDATA_FAIL\n",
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

// What the switch did with the window: each step in order, whether the probe
// window (standing for the agent's windows) was enabled at that moment.
class SwitchRecorder {
public:
    explicit SwitchRecorder(int looksWhileAlive) : alive_(looksWhileAlive) {
        probe_ = new wxFrame(nullptr, wxID_ANY, "probe");
        probe_->Show();
    }
    ~SwitchRecorder() { probe_->Destroy(); }

    SyncSwitchWindow Window() {
        return SyncSwitchWindow{
            [this] { Step("stop"); },
            [this] {
                Step("look");
                ++looks_;
                return alive_ < 0 || looks_ <= alive_;
            },
            [this] { Step("start"); },
            [this](const CommandBox& box) {
                Step("box");
                boxes.push_back(box.text.utf8_string());
            },
        };
    }

    std::vector<std::string> steps;
    std::vector<bool> enabled;
    std::vector<std::string> boxes;

private:
    void Step(const char* name) {
        steps.push_back(name);
        enabled.push_back(probe_->IsEnabled());
    }

    wxFrame* probe_;
    int alive_;  // looks that still find the thread running; -1: never ends
    int looks_ = 0;
};

using Steps = std::vector<std::string>;

class AgentStatePause : public AgentStateLiveSnapshot {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentStateLiveSnapshot::SetUp());
        if (IsSkipped()) {
            return;
        }
        std::filesystem::remove(machine_->DataFile("kvagent.log"));
    }

    // The private value: its text, or "absent".
    std::string PauseValue() const {
        WCHAR value[512] = {};
        if (ZQSDB_getprivate(database_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, value) != 0) {
            return "absent";
        }
        return kv::ToUtf8(value);
    }
};

TEST_F(AgentStatePause, PauseRestartsTheThreadOnceItEndedAndTakesTheSnapshot) {
    SwitchRecorder window(2);
    SwitchProtectionSync(SyncChange::Pause, database_, workingFolder_, window.Window());
    EXPECT_EQ(window.steps, (Steps{"stop", "look", "look", "look", "start"}));
    for (size_t i = 0; i < window.enabled.size(); ++i) {
        EXPECT_FALSE(window.enabled[i])
            << "the agent's windows are disabled at " << window.steps[i];
    }
    EXPECT_EQ(PauseValue(), "Y");
    EXPECT_EQ(machine_->LogMessages(),
              (Steps{"AGENT: PAUSING_CIB_SYNC", "AGENT: CIB_SYNC_PAUSED",
                     "AGENT: CREATING_SNAPSHOT", "AGENT: CREATE_SNAPSHOT_OK"}));
    const std::vector<std::string> records = SnapRecords();
    ASSERT_EQ(records.size(), 1u) << testbed_.CommandLog();
    EXPECT_NE(records[0].find("\"answer\": \"CLTOK\""), std::string::npos) << records[0];
    EXPECT_FALSE(IdentityFileLeft());
    EXPECT_TRUE(window.boxes.empty());
}

TEST_F(AgentStatePause, ResumeRemovesTheValueAlsoWhenItIsAbsent) {
    ASSERT_EQ(ZQSDB_setprivate(database_, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, u"Y"), 0u);
    for (int round = 0; round < 2; ++round) {
        SwitchRecorder window(0);
        SwitchProtectionSync(SyncChange::Resume, database_, workingFolder_, window.Window());
        EXPECT_EQ(window.steps, (Steps{"stop", "look", "start"})) << round;
        EXPECT_EQ(PauseValue(), "absent") << round;
        EXPECT_TRUE(window.boxes.empty()) << round;
    }
    EXPECT_EQ(machine_->LogMessages(),
              (Steps{"AGENT: RESUMING_CIB_SYNC", "AGENT: CIB_SYNC_RESUMED",
                     "AGENT: RESUMING_CIB_SYNC", "AGENT: CIB_SYNC_RESUMED"}));
    EXPECT_TRUE(SnapRecords().empty()) << "no snapshot on resume";
}

TEST_F(AgentStatePause, AValueThatCannotBeWrittenRestartsNothing) {
    SwitchRecorder window(0);
    SwitchProtectionSync(SyncChange::Pause, nullptr, workingFolder_, window.Window());
    // The box comes while the busy notice is still up.
    EXPECT_EQ(window.steps, (Steps{"box"}));
    EXPECT_EQ(window.enabled, (std::vector<bool>{false}));
    EXPECT_EQ(window.boxes, (Steps{"Unable to pause synchronizing data. Please try again later."}));
    EXPECT_EQ(machine_->LogMessages(),
              (Steps{"AGENT: PAUSING_CIB_SYNC", "AGENT: PAUSE_CIB_SYNC_FAILED"}));
    EXPECT_EQ(PauseValue(), "absent");
    EXPECT_TRUE(SnapRecords().empty());
}

// A machine whose clock runs 30 times faster: the minute's wait passes in
// about two seconds.
class AgentStatePauseTimeout : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
        machine_ = std::make_unique<testing::SettingsMachine>(30.0);
        ASSERT_TRUE(machine_->Ready());
        ASSERT_EQ(ZQSDB_openDB(u"KVAgent.db", &database_), ZQSDB_SUCCESS);
    }
    void TearDown() override {
        ZQSDB_closeDB(&database_);
        machine_.reset();
    }

    std::unique_ptr<testing::SettingsMachine> machine_;
    ZQSDB_DBHANDLE database_ = nullptr;
};

TEST_F(AgentStatePauseTimeout, AThreadThatNeverEndsGivesUpWithoutASecondThread) {
    SwitchRecorder window(-1);
    const unsigned long long begin = GetTickCount64();
    SwitchProtectionSync(SyncChange::Resume, database_, ".", window.Window());
    EXPECT_GE(GetTickCount64() - begin, 60000u);
    ASSERT_FALSE(window.steps.empty());
    EXPECT_EQ(window.steps.front(), "stop");
    EXPECT_EQ(window.steps.back(), "box");
    EXPECT_EQ(std::count(window.steps.begin(), window.steps.end(), "start"), 0);
    // The box comes once the windows are enabled again.
    EXPECT_TRUE(window.enabled.back());
    EXPECT_EQ(
        window.boxes,
        (Steps{"Continuous Protection did not answer in time.\n\nPlease restart Korvane Agent "
               "to see the state of Continuous Protection."}));
    EXPECT_EQ(machine_->LogMessages(),
              (Steps{"AGENT: RESUMING_CIB_SYNC", "AGENT: CIB_THREAD_STOP_TIMEOUT"}));
}

}  // namespace
}  // namespace kvagent
