// The shutdown dialog in the test process, on a test machine whose data
// folder is the working folder: the rows and texts it shows for a log-off or
// a shutdown held by a schedule or a running full backup, what Log off with
// "Shut down after backup completed" stores in a real KVAgent.db, the failed
// store that is only logged, Cancel and the close box, and no database at
// all.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/child_watch.h>
#include <win32/wtext.h>
#include <wx/app.h>
#include <wx/hyperlink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "settings_fixture.h"
#include "shutdown_dialog.h"

namespace kvagent {
namespace {

const char* const kCaption = "Korvane Agent";

class ShutdownDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testing::StartGuiAndMachine(machine_));
        session_.endSessionAllowed = &endSessionAllowed_;
        session_.logoffRequested = &logoffRequested_;
    }

    void TearDown() override {
        if (dialog_ != nullptr) {
            dialog_->Destroy();
            testing::DrainEvents();
        }
        if (database_ != nullptr) {
            ZQSDB_closeDB(&database_);
        }
        machine_.reset();
    }

    // The agent's own connection to a new KVAgent.db, as the agent keeps it.
    void OpenAgentDatabase() {
        ASSERT_EQ(ZQSDB_openDB(u"KVAgent.db", &database_), ZQSDB_SUCCESS);
        session_.database = database_;
    }

    ShutdownDialog* Build(int logoffRequested) {
        logoffRequested_ = logoffRequested;
        dialog_ = new ShutdownDialog(session_, nullptr, kShutdownDialogId, kCaption,
                                     wxDefaultPosition, wxSize(400, 390), kShutdownDialogStyle);
        dialog_->Show(true);
        testing::DrainEvents();
        return dialog_;
    }

    // The user clicks a link: the handler runs and the dialog is on its way
    // out (the toolkit deletes it when idle).
    void ClickLink(int id) {
        auto* link = dynamic_cast<wxHyperlinkCtrlBase*>(dialog_->FindWindow(id));
        ASSERT_NE(link, nullptr);
        wxHyperlinkEvent event(link, id, wxEmptyString);
        link->HandleWindowEvent(event);
        EndedByItself();
    }
    void ClickCancel() {
        wxCommandEvent event(wxEVT_BUTTON, kShutdownCancelId);
        event.SetEventObject(dialog_->FindWindow(kShutdownCancelId));
        dialog_->FindWindow(kShutdownCancelId)->HandleWindowEvent(event);
        EndedByItself();
    }
    void CloseBox() {
        dialog_->Close();
        EndedByItself();
    }
    void EndedByItself() {
        EXPECT_TRUE(wxPendingDelete.Member(dialog_)) << "the dialog destroys itself";
        dialog_ = nullptr;
        testing::DrainEvents();
    }

    void Tick() { dialog_->AutoShutdownCheck()->SetValue(true); }

    std::optional<std::string> StoredRequest() {
        std::optional<std::string> value;
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(u"KVAgent.db", &db) != ZQSDB_SUCCESS) {
            ADD_FAILURE() << "KVAgent.db cannot be opened";
            return value;
        }
        WCHAR text[ZQSDB_TEXT_CHARS] = {};
        if (ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, text) == ZQSDB_SUCCESS) {
            value = kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
        }
        ZQSDB_closeDB(&db);
        return value;
    }
    bool StoreRequest() {
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(u"KVAgent.db", &db) != ZQSDB_SUCCESS) {
            return false;
        }
        const bool stored =
            ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y") == ZQSDB_SUCCESS;
        ZQSDB_closeDB(&db);
        return stored;
    }

    bool Logged(const std::string& message) const {
        const auto lines = machine_->LogMessages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
    std::string Log() const {
        std::ostringstream text;
        for (const std::string& line : machine_->LogMessages()) {
            text << line << "\n";
        }
        return text.str();
    }
    // Log-off requests the machine recorded.
    int LogoffRequests() const {
        std::istringstream lines(kv::testing::ReadText(machine_->MachineRoot() + "/lifecycle.log"));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            count += line.rfind("logoff-request ", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<testing::SettingsMachine> machine_;
    ShutdownSession session_;
    int endSessionAllowed_ = 0;
    int logoffRequested_ = 0;
    ZQSDB_DBHANDLE database_ = nullptr;
    ShutdownDialog* dialog_ = nullptr;
};

TEST_F(ShutdownDialogTest, ShutdownDialogMadeByName) {
    auto* dialog = dynamic_cast<ShutdownDialog*>(wxCreateDynamicObject("ShutDownDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->GetClassInfo()->GetBaseClassName1(), L"wxDialog");
    ASSERT_TRUE(dialog->Create(nullptr, kShutdownDialogId, kCaption));
    EXPECT_EQ(dialog->GetTitle(), kCaption);
    EXPECT_EQ(dialog->TitleText()->GetLabel(), "Korvane Agent backup in progress.");
    EXPECT_TRUE(dialog->ShutDownRowShown());
    EXPECT_TRUE(Logged("AGENT: SHUTDOWN_LOGOFF_START")) << Log();
    dialog->Destroy();
    testing::DrainEvents();
}

// What the dialog says and which rows it shows, by what holds the request
// (a schedule, of each type token, or a running full backup) and whether it
// is a log-off.
TEST_F(ShutdownDialogTest, ShutdownDialogRowsAndTexts) {
    struct Case {
        bool schedule;
        const char* date;
        const char* type;
        int logoff;
        const char* title;
        const char* detail;
        const char* notice;
    };
    const char* const kScheduleTitle = "Korvane Agent has detected a backup schedule.";
    const char* const kBackupTitle = "Korvane Agent backup in progress.";
    const char* const kBackupDetail = "A backup is currently in progress.";
    const Case cases[] = {
        {true, "24 Dec 2030, 23:30", "OTB", 1, kScheduleTitle,
         "Schedule: 24 Dec 2030, 23:30\nBackup Type: One Time Backup\nStatus: Backup Schedule "
         "Enabled",
         "Schedule backup will be active and enabled during log off.\nYou can also choose to "
         "shut down after schedule backup."},
        {true, "24 Dec 2030, 23:30", "OTB", 0, kScheduleTitle,
         "Schedule: 24 Dec 2030, 23:30\nBackup Type: One Time Backup\nStatus: Backup Schedule "
         "Enabled",
         "If the computer is shut down, schedule backup will not be run.\nSchedule backup will "
         "be active and enabled during log off."},
        {true, "01 Jan 2031, 00:00", "CPB", 0, kScheduleTitle,
         "Schedule: 01 Jan 2031, 00:00\nBackup Type: Continuous Protection Backup\nStatus: "
         "Backup Schedule Enabled",
         "If the computer is shut down, schedule backup will not be run.\nSchedule backup will "
         "be active and enabled during log off."},
        {true, "", "otb", 1, kScheduleTitle,
         "Schedule: \nBackup Type: Continuous Protection Backup\nStatus: Backup Schedule Enabled",
         "Schedule backup will be active and enabled during log off.\nYou can also choose to "
         "shut down after schedule backup."},
        {true, "", "", 0, kScheduleTitle,
         "Schedule: \nBackup Type: Continuous Protection Backup\nStatus: Backup Schedule Enabled",
         "If the computer is shut down, schedule backup will not be run.\nSchedule backup will "
         "be active and enabled during log off."},
        {false, "", "", 1, kBackupTitle, kBackupDetail,
         "Current backup will continue to run during log off.\nYou can also choose to shut down "
         "after backup completed."},
        {false, "", "", 0, kBackupTitle, kBackupDetail,
         "Shut down or restart will cancel and stop the current backup.\nChoose log off to "
         "continue the current backup."},
    };
    std::optional<wxSize> logoffSize;
    std::optional<wxSize> shutdownSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.schedule ? "schedule " : "backup ") + c.type + " logoff " +
                     std::to_string(c.logoff));
        session_.scheduleExists = c.schedule;
        session_.scheduleDateText = c.date;
        session_.scheduleTypeText = c.type;
        ShutdownDialog* dialog = Build(c.logoff);
        EXPECT_EQ(dialog->TitleText()->GetLabel(), c.title);
        EXPECT_EQ(dialog->DetailText()->GetLabel(), c.detail);
        EXPECT_EQ(dialog->NoticeText()->GetLabel(), c.notice);
        const bool all = c.logoff == 0;
        EXPECT_EQ(dialog->ShutDownRowShown(), all);
        EXPECT_EQ(dialog->RestartRowShown(), all);
        EXPECT_EQ(dialog->FindWindow(kShutdownLinkId)->IsShown(), all);
        EXPECT_EQ(dialog->FindWindow(kRestartPictureId)->IsShown(), all);
        EXPECT_TRUE(dialog->FindWindow(kLogOffLinkId)->IsShown());
        EXPECT_TRUE(dialog->AutoShutdownCheck()->IsShown());
        EXPECT_FALSE(dialog->AutoShutdownCheck()->GetValue());
        EXPECT_FALSE(dialog->FindWindow(kLogOffPictureId)->IsEnabled()) << "only a picture";
        EXPECT_EQ(wxWindow::FindFocus(), dialog->FindWindow(kShutdownCancelId));
        EXPECT_EQ(dialog->GetClientSize(), dialog->GetSizer()->GetMinSize())
            << "fitted to what it shows, not the 400 x 390 asked";
        (c.logoff != 0 ? logoffSize : shutdownSize) = dialog->GetSize();
        EXPECT_EQ(endSessionAllowed_, 0);
        dialog->Destroy();
        dialog_ = nullptr;
        testing::DrainEvents();
    }
    ASSERT_TRUE(logoffSize && shutdownSize);
    EXPECT_LT(logoffSize->GetHeight(), shutdownSize->GetHeight())
        << "the hidden rows leave no room behind";
}

// Log off with the box ticked: "Y" stored through the agent's connection,
// the session's end let through and asked for, no box.
TEST_F(ShutdownDialogTest, ShutdownDialogLogOffTickedStoresRequest) {
    ASSERT_NO_FATAL_FAILURE(OpenAgentDatabase());
    session_.scheduleExists = true;
    testing::BoxRecorder boxes;
    Build(1);
    Tick();
    ClickLink(kLogOffLinkId);
    EXPECT_EQ(StoredRequest(), "Y");
    EXPECT_EQ(endSessionAllowed_, 1);
    EXPECT_EQ(LogoffRequests(), 1);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_TRUE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF")) << Log();
    EXPECT_TRUE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN")) << Log();
    EXPECT_FALSE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF_FAILED")) << Log();
}

// Before the agent has its own connection the dialog writes to the
// database that the service made.
TEST_F(ShutdownDialogTest, ShutdownDialogLogOffTickedWithoutAgentConnection) {
    ASSERT_TRUE(machine_->StoreConfig("ann", "backup.example", "42", "1"));
    Build(1);
    Tick();
    ClickLink(kLogOffLinkId);
    EXPECT_EQ(StoredRequest(), "Y");
    EXPECT_EQ(endSessionAllowed_, 1);
    EXPECT_EQ(LogoffRequests(), 1);
}

// Log off with the box clear stores nothing.
TEST_F(ShutdownDialogTest, ShutdownDialogLogOffClearStoresNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenAgentDatabase());
    Build(1);
    ClickLink(kLogOffLinkId);
    EXPECT_EQ(StoredRequest(), std::nullopt);
    EXPECT_EQ(endSessionAllowed_, 1);
    EXPECT_EQ(LogoffRequests(), 1);
    EXPECT_FALSE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN")) << Log();
}

// The wish to shut down after the backup cannot be stored: that is logged
// and the log-off goes ahead all the same, without a box; nothing is left
// stored and no database is made.
TEST_F(ShutdownDialogTest, ShutdownDialogUnstorableWishStillLogsOff) {
    struct Case {
        const char* what;
        const char* databaseContent;  // nullptr: no KVAgent.db at all
    };
    const Case cases[] = {
        {"no database", nullptr},
        {"a database file that cannot be opened", "not a database\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(machine_->DataFile("kvagent.log"));
        std::filesystem::remove(machine_->DataFile("KVAgent.db"));
        if (c.databaseContent != nullptr) {
            std::ofstream(machine_->DataFile("KVAgent.db"), std::ios::binary) << c.databaseContent;
        }
        const int requestsBefore = LogoffRequests();
        testing::BoxRecorder boxes;
        Build(1);
        Tick();
        ClickLink(kLogOffLinkId);
        EXPECT_EQ(endSessionAllowed_, 1);
        EXPECT_EQ(LogoffRequests(), requestsBefore + 1) << "the log-off is asked for";
        EXPECT_TRUE(boxes.Boxes().empty());
        EXPECT_TRUE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_AUTO_SHUTDOWN")) << Log();
        EXPECT_TRUE(Logged("AGENT: SET_SHUTDOWN_DB_FAILED")) << Log();
        EXPECT_FALSE(Logged("AGENT: BSI_SCHEDULE_SYSTEM_LOGOFF_FAILED")) << Log();
        EXPECT_FALSE(Logged("AGENT: REMOVE_SHUTDOWN_DB_FAILED")) << Log();
        if (c.databaseContent == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("KVAgent.db")))
                << "no database made";
        }
    }
    std::filesystem::remove(machine_->DataFile("KVAgent.db"));
}

// Cancel and the close box: nothing let through, the log-off flag cleared,
// a stored wish removed; and the same without any database, unharmed.
TEST_F(ShutdownDialogTest, ShutdownDialogCancelAndCloseWithdraw) {
    struct Case {
        bool closeBox;
        bool database;
        const char* line;
    };
    const Case cases[] = {
        {false, true, "AGENT: SHUTDOWN_LOGOFF_CANCELLED"},
        {true, true, "AGENT: SHUTDOWN_LOGOFF_CLOSED"},
        {false, false, "AGENT: SHUTDOWN_LOGOFF_CANCELLED"},
        {true, false, "AGENT: SHUTDOWN_LOGOFF_CLOSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.database ? " with" : " without") + " a database");
        std::filesystem::remove(machine_->DataFile("kvagent.log"));
        if (c.database) {
            ASSERT_TRUE(StoreRequest());
        }
        Build(1);
        endSessionAllowed_ = 1;
        c.closeBox ? CloseBox() : ClickCancel();
        EXPECT_EQ(endSessionAllowed_, 0);
        EXPECT_EQ(logoffRequested_, 0);
        EXPECT_TRUE(Logged(c.line)) << Log();
        EXPECT_FALSE(Logged("AGENT: REMOVE_SHUTDOWN_DB_FAILED")) << Log();
        if (c.database) {
            EXPECT_EQ(StoredRequest(), std::nullopt);
            std::filesystem::remove(machine_->DataFile("KVAgent.db"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("KVAgent.db")));
        }
        EXPECT_EQ(LogoffRequests(), 0);
    }
}

// The three links stand on one left edge, each centred on its picture, and
// the check box of the Log off row starts below its link.
TEST_F(ShutdownDialogTest, ShutdownDialogFitsTheScreenLinksAligned) {
    ShutdownDialog* dialog = Build(0);
    dialog->Layout();
    const int links[] = {kShutdownLinkId, kRestartLinkId, kLogOffLinkId};
    const int pictures[] = {kShutdownPictureId, kRestartPictureId, kLogOffPictureId};
    const wxRect first = dialog->FindWindow(links[0])->GetRect();
    for (size_t i = 0; i < 3; ++i) {
        const wxRect link = dialog->FindWindow(links[i])->GetRect();
        const wxRect picture = dialog->FindWindow(pictures[i])->GetRect();
        EXPECT_EQ(link.GetLeft(), first.GetLeft()) << "link " << i;
        EXPECT_EQ(picture.GetLeft(), dialog->FindWindow(pictures[0])->GetRect().GetLeft())
            << "picture " << i;
        const int linkMiddle = link.GetTop() + link.GetHeight() / 2;
        const int pictureMiddle = picture.GetTop() + picture.GetHeight() / 2;
        EXPECT_LE(std::abs(linkMiddle - pictureMiddle), 1) << "link " << i;
    }
    const wxRect check = dialog->AutoShutdownCheck()->GetRect();
    EXPECT_EQ(check.GetLeft(), first.GetLeft());
    EXPECT_GT(check.GetTop(), dialog->FindWindow(kLogOffLinkId)->GetRect().GetBottom());
}

// Screenshots: a log-off held by a schedule (only the Log off row), a
// shutdown held by it (three rows), and a shutdown held by a running full
// backup.
class ShutdownDialogScreenshotTest : public ShutdownDialogTest,
                                     public ::testing::WithParamInterface<const char*> {};

TEST_P(ShutdownDialogScreenshotTest, ShutdownDialogShown) {
    const std::string language = GetParam();
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
    }
    struct Shot {
        const char* name;
        bool schedule;
        int logoff;
    };
    const Shot shots[] = {{"logoff", true, 1}, {"shutdown", true, 0}, {"backup", false, 0}};
    for (const Shot& shot : shots) {
        session_.scheduleExists = shot.schedule;
        session_.scheduleDateText =
            language == "ja_JP" ? "2030/12/24, 23:30" : "24 Dec 2030, 23:30";
        session_.scheduleTypeText = "OTB";
        ShutdownDialog* dialog = Build(shot.logoff);
        // The picture shows the rows its request offers: a log-off only its
        // own, a shutdown all three.
        const bool all = shot.logoff == 0;
        EXPECT_EQ(dialog->ShutDownRowShown(), all) << shot.name;
        EXPECT_EQ(dialog->RestartRowShown(), all) << shot.name;
        EXPECT_TRUE(dialog->FindWindow(kLogOffLinkId)->IsShown()) << shot.name;
        EXPECT_FALSE(dialog->TitleText()->GetLabel().empty()) << shot.name;
        EXPECT_TRUE(testing::ScreenshotOfWindow(
            dialog,
            std::string(KV_SCREENSHOT_DIR) + "/shutdown-" + shot.name + "-" + language + ".png"));
        dialog->Destroy();
        dialog_ = nullptr;
        testing::DrainEvents();
    }
}

INSTANTIATE_TEST_SUITE_P(ShutdownDialogScreenshot, ShutdownDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent
