// The settings dialog's Apply and Cancel without the window: the field
// checks, the communication id, the login's outcomes and what a passed login
// stores in a real KVAgent.db and the data folder. The login is a stand-in
// (the real one needs the backup server; the road tests log in for real).
#include <kvDiskProbe.h>
#include <kvNetLink.h>

#include <optional>

#include "dialog_results.h"
#include "dialog_rules_fixture.h"
#include "settings_input.h"
#include "settings_rules.h"

namespace kvagent {
namespace {

// Each line starts as expected, and there are as many.
void ExpectLog(const std::vector<std::string>& log, const std::vector<std::string>& expected) {
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of `expected` when
    // the counts differ.
    ASSERT_EQ(log.size(), expected.size()) << ::testing::PrintToString(log);
    for (size_t i = 0; i < log.size(); ++i) {
        // rfind with position 0 only matches at the start, so this is a prefix test: an expected
        // line such as "AGENT: KV_CONFIG_SETCONFIG_FAILED - " matches whatever error text the
        // library appends.
        EXPECT_EQ(log[i].rfind(expected[i], 0), 0u) << "line " << i << ": " << log[i];
    }
}

const std::string kInputError = "Korvane Agent: Input Error";
const std::string kBlank =
    "One or more required fields are blank.\n\nPlease fill in all required fields.";
// Both a wrong password (PWDFAIL) and an unknown agent (NOCLIENT) expect this same text in the
// cases below.
const std::string kPasswordRefused = "Authentication failed:\n\nInvaild Agent Name or Password.";
const std::string kNetworkFailure =
    "Authentication failed:\n\nPlease check network connection and Korvane IP address.";

class SettingsDialogRules : public testing::DialogRulesTest {
protected:
    struct Login {
        int calls = 0;
        std::string name;
        std::string storedClientId;
    };

    // The product's services with the case's stand-ins: the identity file
    // and dsk.toc are real files of the folder.
    SettingsServices Services(bool identityMade, const AgentLoginResult& answer, UINT32 tocCode,
                              Login& login) {
        SettingsServices services;
        services.database = Database();
        services.log = Log();
        // The identity file lives in the fixture's folder, so its existence can be checked with
        // FileExists("identity.ppk").
        services.identityPath = [this](WideBuffer& path) {
            return ToWideBuffer(wxString::FromUTF8(PathOf("identity.ppk")), path);
        };
        // Checks that creation is asked for at the same path identityPath gave. Returning 1
        // without writing a file drives the "no communication id" case.
        services.createIdentity = [this, identityMade](const WCHAR* path) {
            EXPECT_EQ(testing::Narrow(path), PathOf("identity.ppk"));
            if (!identityMade) {
                return 1;
            }
            // A real file is written so the checks after the box can prove it was deleted.
            WriteFile("identity.ppk", "key");
            return 0;
        };
        services.deleteIdentity = [](const WCHAR* path) {
            std::filesystem::remove(testing::Narrow(path));
        };
        // `login` is captured by reference, so the Login passed in must outlive the returned
        // services. `answer` is copied, so every call returns the case's result.
        services.logIn = [&login, answer](const WCHAR*, const wxString&, const wxString& name,
                                          const wxString&, const wxString& storedClientId) {
            ++login.calls;
            login.name = testing::Narrow(name);
            login.storedClientId = testing::Narrow(storedClientId);
            return answer;
        };
        // Only code 0 leaves a dsk.toc behind. For example, ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR
        // returns with no file, and the case still expects kSettingsApplyId.
        services.writeDiskToc = [this, tocCode]() {
            if (tocCode == 0) {
                WriteFile("dsk.toc", "disks");
            }
            return tocCode;
        };
        // Removes struct.toc from the folder; the cancel test checks it is gone.
        services.removeDiskTable = [this] { std::filesystem::remove(PathOf("struct.toc")); };
        return services;
    }

    // The flags a fresh installation's recovered system leaves set.
    void SetRecoveredFlags() {
        // Both flags start at 1. A passed apply can then be seen clearing them to 0, and a failed
        // one can be seen leaving `recovered` at 1.
        DbStateRow state = StoredState();
        state.recovered = 1;
        state.phydiskchg = 1;
        ASSERT_EQ(ZQSDB_setstate(Database(), &state), 0u);
    }
};

TEST_F(SettingsDialogRules, ApplyAsTheFieldsAndTheLoginAnswer) {
    AgentLoginResult passed;
    passed.clientId = "5550001234";
    AgentLoginResult refused;
    refused.code = ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL;
    AgentLoginResult noClient;
    noClient.code = ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT;
    AgentLoginResult unreachable;
    unreachable.code = ZQNET_ERR_NETAPI_CLTPWD_NETFAIL;
    AgentLoginResult declined;
    declined.code = ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL;
    declined.ownershipDeclined = true;
    struct Case {
        const char* what;
        const char* server;
        const char* name;
        const char* password;
        std::vector<bool> ticked;
        std::vector<bool> selectable;
        bool identityMade;
        AgentLoginResult login;
        UINT32 tocCode;
        // Dropping the table "config" or "state" makes the matching ZQSDB write fail. The case
        // then expects kResultDatabaseError and the matching *_FAILED log line.
        const char* dropTable;  // "" none: the library's write to it then fails
        std::string caption;    // the box; "" none
        std::string text;
        int result;  // 0: the dialog stays
        std::vector<std::string> log;
        // The last lines of `log` that come only once the box is answered
        // (the identity file, when made, stays until then).
        size_t linesAfterBox = 0;
    };
    // One disk, ticked and selectable: the disk selection that passes the checks.
    const std::vector<bool> one = {true};
    const Case cases[] = {
        {"a blank server",
         "",
         "ann",
         "pw",
         one,
         one,
         true,
         passed,
         0,
         "",
         kInputError,
         kBlank,
         0,
         {}},
        {"a blank name",
         "backup.example",
         "",
         "pw",
         one,
         one,
         true,
         passed,
         0,
         "",
         kInputError,
         kBlank,
         0,
         {}},
        {"a blank password",
         "backup.example",
         "ann",
         "",
         one,
         one,
         true,
         passed,
         0,
         "",
         kInputError,
         kBlank,
         0,
         {}},
        {"a server that begins with -",
         "-oProxyCommand",
         "ann",
         "pw",
         one,
         one,
         true,
         passed,
         0,
         "",
         kInputError,
         "Input field contains invalid non-English characters.",
         0,
         {}},
        {"a pasted name with a blank",
         "backup.example",
         "ann b",
         "pw",
         one,
         one,
         true,
         passed,
         0,
         "",
         kInputError,
         "Input field contains invalid non-English characters.",
         0,
         {}},
        {"no disk ticked",
         "backup.example",
         "ann",
         "pw",
         {false, false},
         {true, true},
         true,
         passed,
         0,
         "",
         kInputError,
         "No disk has being selected for backup.\n\nPlease select at least one disk.",
         0,
         {}},
        {"only a disk that cannot be chosen ticked",
         "backup.example",
         "ann",
         "pw",
         {true, false},
         {false, true},
         true,
         passed,
         0,
         "",
         kInputError,
         "No disk has being selected for backup.\n\nPlease select at least one disk.",
         0,
         {}},
        {"no communication id",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         false,
         passed,
         0,
         "",
         "Korvane Agent: Error",
         "Unable to create communication ID.",
         0,
         {"AGENT: SETTING_CREATE_SSHID_ERR"},
         1},
        {"a wrong password",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         refused,
         0,
         "",
         "Authentication Error",
         kPasswordRefused,
         0,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL",
          "AGENT: SETTING_DELETE_SSHID"},
         2},
        {"an unknown agent",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         noClient,
         0,
         "",
         "Authentication Error",
         kPasswordRefused,
         0,
         {"AGENT: SETTING_CREATE_SSHID",
          "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT",
          "AGENT: SETTING_DELETE_SSHID"},
         2},
        {"a server out of reach",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         unreachable,
         0,
         "",
         "Authentication Error",
         kNetworkFailure,
         0,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_NETFAIL",
          "AGENT: SETTING_DELETE_SSHID"},
         2},
        {"a takeover declined",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         declined,
         0,
         "",
         "",
         "",
         0,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: AUTHEN_API_NEW_FORCE_CID ABORTED",
          "AGENT: SETTING_DELETE_SSHID"},
         2},
        {"a passed login",
         "backup.example",
         "Ann-PC",
         "pw",
         {true, false, true},
         {true, true, true},
         true,
         passed,
         0,
         "",
         "",
         "",
         kSettingsApplyId,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: SETTING_AUTH_CLI_PWD_PASSED",
          "AGENT: SETTING_DELETE_SSHID", "AGENT: SETTING_WRITE_KVAGENT_DB",
          "AGENT: SETTING_GEN_DSK_TOC", "AGENT: SETTING_RESET_PHYDSK_RECOV",
          "AGENT: SETTING_DELETE_SSHID"}},
        {"dsk.toc not written goes on",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         passed,
         ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR,
         "",
         "",
         "",
         kSettingsApplyId,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: SETTING_AUTH_CLI_PWD_PASSED",
          "AGENT: SETTING_DELETE_SSHID", "AGENT: SETTING_WRITE_KVAGENT_DB",
          "AGENT: SETTING_GEN_DSK_TOC",
          "AGENT: KV_CONFIG_GEN_DSK_TOC_FAILED - ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR",
          "AGENT: SETTING_RESET_PHYDSK_RECOV", "AGENT: SETTING_DELETE_SSHID"}},
        {"the config row not written",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         passed,
         0,
         "config",
         "",
         "",
         kResultDatabaseError,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: SETTING_AUTH_CLI_PWD_PASSED",
          "AGENT: SETTING_DELETE_SSHID", "AGENT: SETTING_WRITE_KVAGENT_DB",
          "AGENT: KV_CONFIG_SETCONFIG_FAILED - ", "AGENT: SETTING_DELETE_SSHID"}},
        {"the flags not cleared",
         "backup.example",
         "ann",
         "pw",
         one,
         one,
         true,
         passed,
         0,
         "state",
         "",
         "",
         kResultDatabaseError,
         {"AGENT: SETTING_CREATE_SSHID", "AGENT: SETTING_AUTH_CLI_PWD_PASSED",
          "AGENT: SETTING_DELETE_SSHID", "AGENT: SETTING_WRITE_KVAGENT_DB",
          "AGENT: SETTING_GEN_DSK_TOC", "AGENT: SETTING_RESET_PHYDSK_RECOV",
          "AGENT: KV_CONFIG_SETSTATE_FAILED - ", "AGENT: SETTING_DELETE_SSHID"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh fixture from TearDown then SetUp. Clearing log_ afterwards leaves
        // only the lines written by ApplySettings and afterBox.
        TearDown();
        SetUp();
        log_.clear();
        ASSERT_NO_FATAL_FAILURE(SetRecoveredFlags());
        // The row as the dialog read it at its build: an agent that logged
        // in before.
        std::unique_ptr<DbConfigRow> config = StoredConfig();
        ToWideBuffer("5550009999", config->cid);
        ASSERT_EQ(ZQSDB_setconfig(Database(), config.get()), 0u);
        // An empty dropTable drops nothing.
        if (*c.dropTable) {
            ASSERT_NO_FATAL_FAILURE(Execute(std::string("DROP TABLE ") + c.dropTable));
        }
        Login login;
        SettingsFields fields{c.server, c.name, c.password, c.ticked, c.selectable};
        const SettingsOutcome outcome =
            ApplySettings(fields, *config, Services(c.identityMade, c.login, c.tocCode, login));

        // A box is expected exactly when the case names a caption. "a takeover declined" has none,
        // yet its result is still 0 and the dialog stays.
        ASSERT_EQ(outcome.box.has_value(), !c.caption.empty());
        if (outcome.box) {
            EXPECT_EQ(testing::Narrow(outcome.box->caption), c.caption);
            EXPECT_EQ(testing::Narrow(outcome.box->text), c.text);
            // Every box these cases can produce is a single OK button with an exclamation icon.
            EXPECT_EQ(outcome.box->style, wxOK | wxICON_EXCLAMATION);
        }
        // An absent result counts as 0, the same as a case whose dialog stays open.
        EXPECT_EQ(outcome.result.value_or(0), c.result);
        // While the box is open: the lines before it only, and the identity
        // file still there; once it is answered, the rest in order.
        const auto beforeBox = c.log.end() - static_cast<std::ptrdiff_t>(c.linesAfterBox);
        ExpectLog(log_, std::vector<std::string>(c.log.begin(), beforeBox));
        // The file is checked only if it was made; with identityMade false there is nothing to
        // stay.
        if (c.linesAfterBox > 0 && c.identityMade) {
            EXPECT_TRUE(FileExists("identity.ppk"))
                << "the identity file stays while the box is open";
        }
        // afterBox may be empty, as for the field checks, which log nothing either way.
        if (outcome.afterBox) {
            outcome.afterBox();
        }
        ExpectLog(log_, c.log);
        // The login only after the checks and the id; the name lower-cased,
        // the stored client id as the mode's source.
        const bool loggedInCalled = c.log.size() > 1;
        EXPECT_EQ(login.calls, loggedInCalled ? 1 : 0);
        if (loggedInCalled) {
            // The name reaches the login lower-cased; for example "Ann-PC" becomes "ann-pc".
            EXPECT_EQ(login.name, wxString(c.name).Lower().utf8_string());
            EXPECT_EQ(login.storedClientId, "5550009999");
        }
        // Every case must end with the identity file removed, whether it failed, was declined or
        // passed.
        EXPECT_FALSE(FileExists("identity.ppk")) << "no identity file is left";
        // A passed apply stores the server, the lower-cased name, the disk text built from the
        // ticked and selectable lists, and the login's client id. It clears both flags, and leaves
        // dsk.toc only when the toc code was 0.
        if (c.result == kSettingsApplyId) {
            const std::unique_ptr<DbConfigRow> stored = StoredConfig();
            EXPECT_EQ(testing::Narrow(stored->server), c.server);
            EXPECT_EQ(testing::Narrow(stored->client), wxString(c.name).Lower().utf8_string());
            EXPECT_EQ(testing::Narrow(stored->disk), DiskSelectionText(c.ticked, c.selectable));
            EXPECT_EQ(testing::Narrow(stored->cid), "5550001234");
            const DbStateRow state = StoredState();
            EXPECT_EQ(state.recovered, 0);
            EXPECT_EQ(state.phydiskchg, 0u);
            EXPECT_EQ(FileExists("dsk.toc"), c.tocCode == 0);
        } else if (!*c.dropTable) {
            // Nothing stored: the row and the flags as they were.
            const std::unique_ptr<DbConfigRow> stored = StoredConfig();
            EXPECT_EQ(testing::Narrow(stored->cid), "5550009999");
            EXPECT_EQ(StoredState().recovered, 1);
            EXPECT_FALSE(FileExists("dsk.toc"));
        }
    }
}

// A confirmed cancel throws away the disk table and the identity file; the
// question before it is a Yes/No question.
TEST_F(SettingsDialogRules, CancelThrowsAwayTheDiskTableAndTheIdentity) {
    // The question is returned as data to check, not shown, so it can be tested without a window.
    const DialogBox question = CancelSettingsQuestion();
    EXPECT_EQ(testing::Narrow(question.caption), "Korvane Agent: Question");
    EXPECT_EQ(testing::Narrow(question.text),
              "Do you really want to cancel Korvane Agent settings?\n\nKorvane Agent will revert "
              "to existing settings.");
    EXPECT_EQ(question.style, wxYES_NO | wxICON_QUESTION);

    // Both files exist first so that their removal by CancelSettings can be observed.
    WriteFile("struct.toc", "table");
    WriteFile("identity.ppk", "key");
    Login login;
    // The login answer and toc code do not matter here: cancel must never call logIn, as checked
    // below.
    CancelSettings(Services(true, AgentLoginResult{}, 0, login));
    EXPECT_FALSE(FileExists("struct.toc"));
    EXPECT_FALSE(FileExists("identity.ppk"));
    EXPECT_EQ(login.calls, 0);
    // The identity's deletion is logged before the cancel itself.
    ExpectLog(log_, {"AGENT: SETTING_DELETE_SSHID", "AGENT: SETTING_CANCEL"});
}

}  // namespace
}  // namespace kvagent
