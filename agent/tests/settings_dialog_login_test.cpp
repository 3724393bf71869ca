// Apply's login and what it stores, in the test process against the backup
// server stand-in behind the real SSH client and sshd: the login's outcomes
// as the server answers, the config row, dsk.toc and the state flags after a
// passed login, and the apply that goes on when dsk.toc cannot be written.
#include <gtest/gtest.h>
#include <kvtest/installation_setting.h>
#include <kvtest/testbed_instance.h>
#include <stdlib.h>
#include <win32/wtext.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "settings_dialog.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

using testing::DiskSpec;
using testing::ServiceAnswer;

constexpr UINT64 kGiB = 1024ull * 1024 * 1024;
constexpr const char* kPassword = "Secret-77";

const char* const kInvalidLogin = "Authentication failed:\n\nInvaild Agent Name or Password.";
const char* const kNetworkFailure =
    "Authentication failed:\n\nPlease check network connection and Korvane IP address.";

std::vector<DiskSpec> MachineDisks() {
    return {
        testing::SystemDisk(),
        {1, 60 * kGiB, {{"d0001-p0001.bkp", 0x07, u'E', "Data", 60 * kGiB, 10 * kGiB}}},
    };
}

std::string Narrow(const WCHAR* text) {
    return kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

struct StoredRows {
    std::string client, server, cid, disk;
    DbStateRow state{};
};

class SettingsDialogLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testing::StartGuiAndMachine(machine_));
        std::string skip;
        ASSERT_NO_FATAL_FAILURE(
            testing::StartLoginTestbed(testbed_, "kvagent-login", folder_, skip));
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        toc_ = testing::MakeToc(MachineDisks());
        service_ = std::make_unique<testing::RequestResponder>(ServiceAnswer::WritesToc, toc_.get(),
                                                               machine_->DataFile("struct.toc"));
        ASSERT_TRUE(service_->Ready());
    }

    void TearDown() override {
        CloseDialog();
        service_.reset();
        testing::StopLoginTestbed(testbed_, folder_);
        machine_.reset();
    }

    void CloseDialog() {
        if (dialog_ != nullptr) {
            dialog_->Destroy();
            dialog_ = nullptr;
            testing::DrainEvents();
        }
    }

    // A fresh dialog on a database whose config row holds the stored client
    // id and whose state row has both flags and the read-error mark set.
    void Build(const char* storedCid) {
        CloseDialog();
        ASSERT_TRUE(machine_->StoreConfig("qmqmqmqmqmqmqmqmqmqm", "QM", storedCid, "QM"));
        DbStateRow state{};
        state.recovered = 1;
        state.phydiskchg = 1;
        state.ungrace = 1;
        ASSERT_EQ(WriteState(state), ZQSDB_SUCCESS);
        std::filesystem::remove(machine_->DataFile("kvagent.log"));
        std::filesystem::remove(machine_->DataFile("dsk.toc"));
        dialog_ = new SettingsDialog(nullptr, kSettingsDialogId, "Settings");
        ASSERT_EQ(dialog_->DiskChecks().size(), 2u);
    }

    DWORD WriteState(const DbStateRow& state) {
        ZQSDB_DBHANDLE db = nullptr;
        DWORD code = ZQSDB_openDB(u"KVAgent.db", &db);
        if (code == ZQSDB_SUCCESS) {
            code = ZQSDB_setstate(db, &state);
        }
        ZQSDB_closeDB(&db);
        return code;
    }

    StoredRows Stored() {
        StoredRows rows;
        ZQSDB_DBHANDLE db = nullptr;
        EXPECT_EQ(ZQSDB_openDB(u"KVAgent.db", &db), ZQSDB_SUCCESS);
        auto config = std::make_unique<DbConfigRow>();
        DbBsiRow bsi{};
        DbCibRow cib{};
        EXPECT_EQ(ZQSDB_getconfig(db, config.get()), ZQSDB_SUCCESS);
        EXPECT_EQ(ZQSDB_getstate(db, &rows.state, &bsi, &cib), ZQSDB_SUCCESS);
        ZQSDB_closeDB(&db);
        rows.client = Narrow(config->client);
        rows.server = Narrow(config->server);
        rows.cid = Narrow(config->cid);
        rows.disk = Narrow(config->disk);
        return rows;
    }

    void Press(int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dialog_->FindWindow(id));
        dialog_->ProcessWindowEvent(click);
    }

    // Fills the fields, ticks the first disk and presses Apply in the
    // dialog's modal run; 0 when the dialog stayed open.
    int Apply(const std::string& server, const std::string& name) {
        dialog_->ServerText()->ChangeValue(server);
        dialog_->NameText()->ChangeValue(name);
        dialog_->PasswordText()->ChangeValue(kPassword);
        dialog_->DiskChecks()[0]->SetValue(true);
        dialog_->DiskChecks()[1]->SetValue(false);
        dialog_->CallAfter([this] {
            Press(kSettingsApplyId);
            if (dialog_->IsModal()) {
                dialog_->EndModal(0);
            }
        });
        return dialog_->ShowModal();
    }

    bool LogHas(const std::string& line) const {
        const std::vector<std::string> log = machine_->LogMessages();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    std::unique_ptr<testing::SettingsMachine> machine_;
    std::string folder_;
    kv::testing::TestbedInstance testbed_;
    std::unique_ptr<TocDataStruct> toc_;
    std::unique_ptr<testing::RequestResponder> service_;
    SettingsDialog* dialog_ = nullptr;
};

TEST_F(SettingsDialogLoginTest, FirstLoginStoresTheSettings) {
    ASSERT_TRUE(testbed_.AddClient("pc-one", kPassword));
    Build("QM");
    testing::BoxRecorder boxes;
    ASSERT_EQ(Apply(testbed_.address(), "PC-One"), kSettingsApplyId);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_FALSE(dialog_->DatabaseOpen());

    const StoredRows rows = Stored();
    EXPECT_EQ(rows.client, "pc-one");
    EXPECT_EQ(rows.server, testbed_.address());
    EXPECT_EQ(rows.disk, "10");
    EXPECT_FALSE(rows.cid.empty());
    EXPECT_NE(rows.cid, "QM");
    EXPECT_EQ(rows.state.recovered, 0);
    EXPECT_EQ(rows.state.phydiskchg, 0u);
    EXPECT_EQ(rows.state.ungrace, 1u) << "the other state values are kept";

    // dsk.toc lists both basic disks, whatever was ticked.
    const std::u16string expected = kv::ToUtf16(machine_->DataFile("expected.toc"));
    const std::u16string written = kv::ToUtf16(machine_->DataFile("dsk.toc"));
    const auto* expectedPath = reinterpret_cast<const WCHAR*>(expected.c_str());
    ASSERT_EQ(ZQPRB_GenerateTocFile(expectedPath, toc_.get(), 1), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(expectedPath, reinterpret_cast<const WCHAR*>(written.c_str())), 0u);

    const std::vector<std::string> expectedLog = {
        "AGENT: SETTING_CREATE_SSHID",        "AGENT: SETTING_AUTH_CLI_PWD",
        "AGENT: NEW_UNCONFIG_AGENT",          "AGENT: AUTHEN_API_NEW",
        "AGENT: SETTING_AUTH_CLI_PWD_PASSED", "AGENT: SETTING_DELETE_SSHID",
        "AGENT: SETTING_WRITE_KVAGENT_DB",    "AGENT: SETTING_GEN_DSK_TOC",
        "AGENT: SETTING_RESET_PHYDSK_RECOV",  "AGENT: SETTING_DELETE_SSHID",
    };
    std::vector<std::string> log = machine_->LogMessages();
    const auto start = std::find(log.begin(), log.end(), expectedLog.front());
    EXPECT_EQ(std::vector<std::string>(start, log.end()), expectedLog);

    // A click still queued when the dialog ended starts nothing.
    Press(kSettingsApplyId);
    EXPECT_EQ(machine_->LogMessages().size(), log.size());
    EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("identity.ppk")));
    EXPECT_FALSE(machine_->AnyFileHolds(kPassword));
}

// What the service writes into the state row while the dialog is open
// survives Apply: only the two flags are cleared.
TEST_F(SettingsDialogLoginTest, ApplyKeepsStateWrittenMeanwhile) {
    ASSERT_TRUE(testbed_.AddClient("pc02", kPassword));
    Build("QM");
    DbStateRow meanwhile{};
    meanwhile.recovered = 1;
    meanwhile.phydiskchg = 1;
    meanwhile.ungrace = 1;
    meanwhile.readerr = 1;
    meanwhile.state = 3;
    ASSERT_EQ(WriteState(meanwhile), ZQSDB_SUCCESS);
    testing::BoxRecorder boxes;
    ASSERT_EQ(Apply(testbed_.address(), "pc02"), kSettingsApplyId);
    const StoredRows rows = Stored();
    EXPECT_EQ(rows.state.recovered, 0);
    EXPECT_EQ(rows.state.phydiskchg, 0u);
    EXPECT_EQ(rows.state.readerr, 1u);
    EXPECT_EQ(rows.state.state, 3u);
}

TEST_F(SettingsDialogLoginTest, LoginOutcomesAsTheServerAnswers) {
    ASSERT_TRUE(testbed_.AddClient("pc11", kPassword));
    ASSERT_TRUE(testbed_.AddClient("pc12", kPassword, "5550001234"));
    ASSERT_TRUE(testbed_.AddClient("pc13", kPassword, "5550001234"));
    ASSERT_TRUE(testbed_.AddClient("pc14", "another-password"));
    ASSERT_TRUE(testbed_.AddClient("pc15", kPassword));
    const std::string bound =
        "Authentication failed.\n\nThe Agent account you are authenticating is currently "
        "associated to another computer.\n\nDo you wish to take ownership and associate this "
        "Agent account with this computer?\n\nIf you are not sure, click NO.";
    struct Case {
        const char* what;
        std::string server;  // "" the stand-in's address
        const char* name;
        const char* storedCid;
        const char* control;
        std::vector<int> answers;
        bool stored;  // the dialog ended with 10005
        std::vector<std::string> boxes;
        std::vector<std::string> logLines;  // among the log's lines
    };
    // Nothing listens on the unreachable server's address: the stand-ins
    // take free addresses from 127.64.0.0 up.
    const Case cases[] = {
        {"a server without the new command gets the older one",
         "",
         "pc11",
         "QM",
         R"({"answer": {"cltauth": "Command not found!"}})",
         {},
         true,
         {},
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_APIVER_FAIL", "AGENT: AUTHEN_API_OLD"}},
        {"an account bound elsewhere, taken over",
         "",
         "pc12",
         "5550009999",
         "{}",
         {wxID_YES},
         true,
         {bound},
         {"AGENT: EXISTING_AGENT", "AGENT: AUTHEN_API_NEW_CID_MISMATCHED",
          "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL",
          "AGENT: AUTHEN_API_NEW_FORCE_CID"}},
        {"an account bound elsewhere, left",
         "",
         "pc13",
         "5550009999",
         "{}",
         {wxID_NO},
         false,
         {bound},
         {"AGENT: AUTHEN_API_NEW_FORCE_CID ABORTED"}},
        {"a wrong password",
         "",
         "pc14",
         "QM",
         "{}",
         {},
         false,
         {kInvalidLogin},
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL"}},
        {"an unknown client",
         "",
         "nobody",
         "QM",
         "{}",
         {},
         false,
         {kInvalidLogin},
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT"}},
        {"a login passed without a client id",
         "",
         "pc15",
         "QM",
         R"({"answer": {"cltauth": "PWDOK"}})",
         {},
         false,
         {kNetworkFailure},
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_NETFAIL"}},
        {"an unreachable server",
         "127.1.2.3",
         "pc15",
         "QM",
         "{}",
         {},
         false,
         {kNetworkFailure},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testbed_.Control(c.control);
        Build(c.storedCid);
        testing::BoxRecorder boxes(c.answers);
        // The log's length as each box comes up, before it is answered.
        std::vector<size_t> logAtBoxes;
        boxes.LookAtEachBox([&] { logAtBoxes.push_back(machine_->LogMessages().size()); });
        const std::string server = c.server.empty() ? testbed_.address() : c.server;
        const int result = Apply(server, c.name);
        EXPECT_EQ(result, c.stored ? kSettingsApplyId : 0);
        std::vector<std::string> shown;
        for (const testing::ShownBox& box : boxes.Boxes()) {
            shown.push_back(box.message.ToStdString());
            EXPECT_EQ(box.caption, "Authentication Error");
        }
        EXPECT_EQ(shown, c.boxes);
        for (const std::string& line : c.logLines) {
            EXPECT_TRUE(LogHas(line)) << line;
        }
        const StoredRows rows = Stored();
        if (c.stored) {
            EXPECT_EQ(rows.client, c.name);
            EXPECT_FALSE(rows.cid.empty());
            EXPECT_NE(rows.cid, c.storedCid);
            EXPECT_EQ(rows.state.recovered, 0);
        } else {
            EXPECT_EQ(rows.cid, c.storedCid) << "nothing is stored";
            EXPECT_EQ(rows.client, "qmqmqmqmqmqmqmqmqmqm");
            EXPECT_EQ(rows.state.recovered, 1);
            EXPECT_TRUE(dialog_->DatabaseOpen());
            EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("dsk.toc")));
            const std::vector<std::string> log = machine_->LogMessages();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "AGENT: SETTING_DELETE_SSHID");
            // While the last box was open the failure's line was unwritten
            // (the network library has thrown its identity file away by
            // then); once answered, the line, then the deletion's.
            ASSERT_EQ(logAtBoxes.size(), c.boxes.size());
            ASSERT_FALSE(logAtBoxes.empty());
            ASSERT_EQ(log.size(), logAtBoxes.back() + 2);
            const std::string& failureLine = log[log.size() - 2];
            if (!c.logLines.empty()) {
                EXPECT_EQ(failureLine, c.logLines.back());
            } else {
                EXPECT_EQ(failureLine.rfind("AGENT: AUTH_ERR ErrCode: ", 0), 0u) << failureLine;
            }
        }
        EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("identity.ppk")));
    }
    EXPECT_FALSE(machine_->AnyFileHolds(kPassword));
}

// While the server holds its answer, the login call blocks the GUI thread:
// the dialog is disabled and the busy notice is the only other window shown,
// for the first login and for the forced one after the takeover question.
TEST_F(SettingsDialogLoginTest, LoginCallsRunDisabledUnderTheBusyNotice) {
    ASSERT_TRUE(testbed_.AddClient("pc30", kPassword));
    ASSERT_TRUE(testbed_.AddClient("pc31", kPassword, "5550001234"));
    struct Case {
        const char* what;
        const char* name;
        const char* storedCid;
        const char* heldCommand;
        std::vector<int> answers;
    };
    const Case cases[] = {
        {"first login", "pc30", "QM", "cltauth", {}},
        {"forced login after the takeover question", "pc31", "5550009999", "cltpwdcid", {wxID_YES}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(c.storedCid);
        testing::BoxRecorder boxes(c.answers);
        testbed_.Hold(c.heldCommand);
        std::atomic<bool> applied{false};
        bool held = false;
        bool dialogEnabled = true;
        int otherWindowsShown = 0;
        // The GUI thread waits in the login call while the hold lasts, so the
        // windows are looked at from here without the toolkit running.
        std::thread watcher([&] {
            held = testbed_.WaitForHold([&] { return applied.load(); });
            if (held) {
                dialogEnabled = dialog_->IsEnabled();
                for (wxWindow* window : wxTopLevelWindows) {
                    if (window != dialog_ && window->IsShown()) {
                        ++otherWindowsShown;
                    }
                }
            }
            testbed_.ReleaseHolds();
        });
        const int result = Apply(testbed_.address(), c.name);
        applied = true;
        watcher.join();
        EXPECT_EQ(result, kSettingsApplyId);
        ASSERT_TRUE(held);
        EXPECT_FALSE(dialogEnabled);
        EXPECT_EQ(otherWindowsShown, 1) << "the busy notice";
    }
}

// The login's boxes come from the agent's catalog.
TEST_F(SettingsDialogLoginTest, RefusedLoginBoxInJapanese) {
    ASSERT_TRUE(testing::UseAgentCatalog("ja_JP")) << "locale or catalog ja_JP";
    ASSERT_TRUE(testbed_.AddClient("pc40", "another-password"));
    Build("QM");
    testing::BoxRecorder boxes;
    EXPECT_EQ(Apply(testbed_.address(), "pc40"), 0);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].message,
              wxString::FromUTF8(
                  "認証に失敗しました:\n\nエージェント名またはパスワードが正しくありません。"));
    EXPECT_EQ(boxes.Boxes()[0].caption, wxString::FromUTF8("認証エラー"));
}

// Apply as stored: a dsk.toc that cannot be written is logged and the apply
// goes on to clear the flags, so the next start keeps the disks just chosen;
// a stored client id other than the placeholder, even an empty one, is an
// existing agent's and is sent as the login mode itself (the network library
// refuses an empty field, so that login fails and nothing is stored).
TEST_F(SettingsDialogLoginTest, ApplyKeepsTheStoredClientIdAndGoesOnPastAnUnwritableDiskList) {
    ASSERT_TRUE(testbed_.AddClient("pc20", kPassword));
    ASSERT_TRUE(testbed_.AddClient("pc21", kPassword));
    ASSERT_TRUE(testbed_.AddClient("pc22", kPassword));
    struct Case {
        const char* what;
        const char* name;
        const char* storedCid;
        bool unwritableToc;
        int result;
        std::vector<std::string> boxes;
        std::vector<std::string> logLines;  // in this order among the log's lines
        const char* absentLine;             // nullptr: none
    };
    const Case cases[] = {
        {"dsk.toc cannot be written",
         "pc20",
         "QM",
         true,
         kSettingsApplyId,
         {},
         {"AGENT: SETTING_WRITE_KVAGENT_DB", "AGENT: SETTING_GEN_DSK_TOC",
          "AGENT: KV_CONFIG_GEN_DSK_TOC_FAILED - ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR",
          "AGENT: SETTING_RESET_PHYDSK_RECOV", "AGENT: SETTING_DELETE_SSHID"},
         nullptr},
        {"an empty stored client id",
         "pc21",
         "",
         false,
         0,
         {kNetworkFailure},
         {"AGENT: EXISTING_AGENT", "AGENT: AUTHEN_API_NEW",
          "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_PLINK_SPAWN_FAIL", "AGENT: SETTING_DELETE_SSHID"},
         "AGENT: NEW_UNCONFIG_AGENT"},
        {"a stored client id that reads as 1 selects the older command",
         "pc22",
         "1",
         false,
         kSettingsApplyId,
         {},
         {"AGENT: EXISTING_AGENT", "AGENT: AUTHEN_API_NEW", "AGENT: SETTING_AUTH_CLI_PWD_PASSED"},
         "AGENT: NEW_UNCONFIG_AGENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(c.storedCid);
        if (c.unwritableToc) {
            std::filesystem::create_directory(machine_->DataFile("dsk.toc"));
        }
        testing::BoxRecorder boxes;
        EXPECT_EQ(Apply(testbed_.address(), c.name), c.result);
        std::vector<std::string> shown;
        for (const testing::ShownBox& box : boxes.Boxes()) {
            shown.push_back(box.message.ToStdString());
        }
        EXPECT_EQ(shown, c.boxes);
        const std::vector<std::string> log = machine_->LogMessages();
        auto at = log.begin();
        for (const std::string& line : c.logLines) {
            at = std::find(at, log.end(), line);
            EXPECT_NE(at, log.end()) << "in order: " << line;
        }
        if (c.absentLine != nullptr) {
            EXPECT_FALSE(LogHas(c.absentLine)) << c.absentLine;
        }
        const StoredRows rows = Stored();
        if (c.result == kSettingsApplyId) {
            EXPECT_EQ(rows.client, c.name);
            EXPECT_EQ(rows.state.recovered, 0);
            EXPECT_EQ(rows.state.phydiskchg, 0u);
            EXPECT_FALSE(dialog_->DatabaseOpen());
        } else {
            EXPECT_EQ(rows.cid, c.storedCid) << "nothing is stored";
            EXPECT_EQ(rows.state.recovered, 1);
            EXPECT_TRUE(dialog_->DatabaseOpen());
        }
        EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("identity.ppk")));
        std::filesystem::remove_all(machine_->DataFile("dsk.toc"));
    }
}

}  // namespace
}  // namespace kvagent
