// The shutdown dialog's choices without the window: the end-of-session flags
// as Windows finds them when asked, the wish to shut down after the backup
// in a real KVAgent.db (or none), and the box when Windows refuses. Windows'
// answer is a stand-in (the road tests end real sessions).
#include <unistd.h>

#include "working_folder.h"
#include "dialog_rules_fixture.h"
#include "shutdown_rules.h"
#include "shutdown_session.h"

namespace kvagent {
namespace {

// Each case of the test below goes through a full TearDown and SetUp of this fixture, so every
// case gets a fresh working folder and a freshly entered WorkIn.
class ShutdownDialogRules : public testing::DialogRulesTest {
protected:
    void SetUp() override {
        testing::DialogRulesTest::SetUp();
        // The session without a connection opens KVAgent.db of the working
        // folder for each write.
        workIn_.emplace(folder_);
        ASSERT_TRUE(workIn_->Entered());
    }

    // The working folder is left before the base fixture's own TearDown runs.
    void TearDown() override {
        workIn_.reset();
        testing::DialogRulesTest::TearDown();
    }

    // Held in an optional so that SetUp can emplace it and TearDown can drop it again, as often as
    // the loop below calls them.
    std::optional<testing::WorkIn> workIn_;
};

TEST_F(ShutdownDialogRules, ChoicesAsWindowsAndTheDatabaseAnswer) {
    const std::string unable = "Korvane Agent: Information";
    struct Case {
        const char* what;
        ShutdownChoice choice;
        bool ticked;          // "Shut down after backup completed"
        bool database;        // the agent holds a connection to KVAgent.db
        bool storeBroken;     // the table of the wish cannot be written
        bool windowsTakesIt;  // ExitWindowsEx succeeds
        int exitOption;       // the option Windows was asked for; -1 not asked
        int endSessionAllowed;
        int logoffRequested;
        std::string wish;  // the stored wish afterwards (an earlier one was "Y")
        std::string box;   // the text of the box; "" none
        std::vector<std::string> log;
    };
    const int powerOff = static_cast<int>(SystemExitOption::PowerOff);
    const int restart = static_cast<int>(SystemExitOption::Restart);
    const int logOff = static_cast<int>(SystemExitOption::LogOff);
    // A wish of "" appears only in rows without a database or with a dropped table, where the
    // stored value is not compared. A refused log-off and Cancel leave "<absent>", while a
    // successful choice keeps the earlier "Y".
    const Case cases[] = {
        {"shut down",
         ShutdownChoice::ShutDown,
         true,
         true,
         false,
         true,
         powerOff,
         1,
         1,
         "Y",
         "",
         {"AGENT: BSI_SCHEDULE_SYSTEM_SHUTDOWN"}},
        {"shut down refused",
         ShutdownChoice::ShutDown,
         false,
         true,
         false,
         false,
         powerOff,
         0,
         1,
         "Y",
         "Unable to shutdown system",
         {"AGENT: BSI_SCHEDULE_SYSTEM_SHUTDOWN", "AGENT: BSI_SCHEDULE_SYSTEM_SHUTDOWN_FAILED"}},
        {"restart",
         ShutdownChoice::Restart,
         false,
         true,
         false,
         true,
         restart,
         1,
         1,
         "Y",
         "",
         {"AGENT: BSI_SCHEDULE_SYSTEM_RESTART"}},
        {"restart refused",
         ShutdownChoice::Restart,
         false,
         true,
         false,
         false,
         restart,
         0,
         1,
         "Y",
         "Unable to restart system",
         {"AGENT: BSI_SCHEDULE_SYSTEM_RESTART", "AGENT: BSI_SCHEDULE_RESTART_FAILED"}},
        {"log off",
         ShutdownChoice::LogOff,
         false,
         true,
         false,
         true,
         logOff,
         1,
         1,
         "Y",
         "",
         {"AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF"}},
        {"log off, shut down after the backup",
         ShutdownChoice::LogOff,
         true,
         true,
         false,
         true,
         logOff,
         1,
         1,
         "Y",
         "",
         {"AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF", "AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN"}},
        {"log off, the wish not stored without a database",
         ShutdownChoice::LogOff,
         true,
         false,
         false,
         true,
         logOff,
         1,
         1,
         "",
         "",
         {"AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF", "AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN",
          "AGENT: SET_SHUTDOWN_DB_FAILED"}},
        {"log off, the wish not stored in a broken database",
         ShutdownChoice::LogOff,
         true,
         true,
         true,
         true,
         logOff,
         1,
         1,
         "",
         "",
         {"AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF", "AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN",
          "AGENT: SET_SHUTDOWN_DB_FAILED"}},
        {"log off refused takes the wish back",
         ShutdownChoice::LogOff,
         true,
         true,
         false,
         false,
         logOff,
         0,
         1,
         "<absent>",
         "Unable to log off system",
         {"AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF", "AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN",
          "AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF_FAILED"}},
        {"cancel",
         ShutdownChoice::Cancel,
         true,
         true,
         false,
         true,
         -1,
         0,
         0,
         "<absent>",
         "",
         {"AGENT: SHUTDOWN_LOGOFF_CANCELLED"}},
        {"cancel without a database",
         ShutdownChoice::Cancel,
         false,
         false,
         false,
         true,
         -1,
         0,
         0,
         "",
         "",
         {"AGENT: SHUTDOWN_LOGOFF_CANCELLED"}},
        {"cancel, the wish not removed",
         ShutdownChoice::Cancel,
         false,
         true,
         true,
         true,
         -1,
         0,
         0,
         "",
         "",
         {"AGENT: SHUTDOWN_LOGOFF_CANCELLED", "AGENT: REMOVE_SHUTDOWN_DB_FAILED"}},
        {"the close box",
         ShutdownChoice::Close,
         false,
         true,
         false,
         true,
         -1,
         0,
         0,
         "<absent>",
         "",
         {"AGENT: SHUTDOWN_LOGOFF_CLOSED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // On the first pass this also tears down the fixture gtest has just set up, then rebuilds
        // it.
        TearDown();
        SetUp();
        // log_ is compared whole against the row, so the previous case's lines must go.
        log_.clear();
        ShutdownSession session;
        if (c.database) {
            // Without this connection, the session opens KVAgent.db in the working folder for each
            // write, which is why the check at the end looks for that file.
            session.database = Database();
            // A wish stored by an earlier log-off.
            ASSERT_EQ(ZQSDB_setprivate(Database(), ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y"),
                      0u);
            if (c.storeBroken) {
                // With winserv gone, both storing and removing the wish fail. The rows expect
                // SET_SHUTDOWN_DB_FAILED or REMOVE_SHUTDOWN_DB_FAILED, and the stored value is not
                // checked.
                ASSERT_NO_FATAL_FAILURE(Execute("DROP TABLE winserv"));
            }
        }
        // The flags start as endSessionAllowed 0 and logoffRequested 1. The rows expect
        // endSessionAllowed to end at 1 only when Windows takes the request, and logoffRequested
        // to end at 0 only after Cancel or the close box.
        int endSessionAllowed = 0;
        int logoffRequested = 1;
        int askedOption = -1;
        int allowedWhenAsked = -1;
        ShutdownServices services;
        services.log = Log();
        services.systemExit = [&](SystemExitOption option) {
            askedOption = static_cast<int>(option);
            // A snapshot taken at the moment Windows is asked. It shows whether the flag was
            // already raised before systemExit ran, even in rows where it ends at 0 after a
            // refusal.
            allowedWhenAsked = endSessionAllowed;
            return c.windowsTakesIt;
        };
        // The real StoreShutdownRequest is used, so the wish is written to, or removed from, the
        // session's actual KVAgent.db.
        services.storeRequest = [&session](const WCHAR* value) {
            return StoreShutdownRequest(session, value);
        };
        const ShutdownOutcome outcome =
            ApplyShutdownChoice(c.choice, c.ticked, {endSessionAllowed, logoffRequested}, services);

        EXPECT_EQ(askedOption, c.exitOption);
        if (c.exitOption >= 0) {
            EXPECT_EQ(allowedWhenAsked, 1) << "Windows asks the agent at once";
        }
        EXPECT_EQ(endSessionAllowed, c.endSessionAllowed);
        EXPECT_EQ(logoffRequested, c.logoffRequested);
        // A box is expected exactly when the row gives its text. Every box shares the one caption
        // and the OK and exclamation style.
        ASSERT_EQ(outcome.box.has_value(), !c.box.empty());
        if (outcome.box) {
            EXPECT_EQ(testing::Narrow(outcome.box->caption), unable);
            EXPECT_EQ(testing::Narrow(outcome.box->text), c.box);
            EXPECT_EQ(outcome.box->style, wxOK | wxICON_EXCLAMATION);
        }
        EXPECT_EQ(log_, c.log);
        // Only an intact database can be read back. "<absent>" is the value StoredPrivate is
        // expected to give for a removed wish.
        if (c.database && !c.storeBroken) {
            EXPECT_EQ(StoredPrivate(KVW_BSI_SHUTDOWN), c.wish);
        }
        if (!c.database) {
            // Cancel and log off without a connection must not leave a new KVAgent.db behind in
            // the working folder.
            EXPECT_FALSE(FileExists("KVAgent.db")) << "the dialog never makes the database";
        }
    }
}

}  // namespace
}  // namespace kvagent
