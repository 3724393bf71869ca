// The backup-type dialog: made by its class name, each way out ends it with
// its id, its pictures are built in, and a longer catalog widens it.
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/statbox.h>

#include <string>
#include <vector>

#include "backup_type_dialog.h"
#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "picture_store.h"

namespace kvagent {
namespace {

// Stands for the window's close box among the ways out. It is not a button id: for it the dialog
// is expected to end with kBackupTypeDialogId.
constexpr int kCloseBox = -1;

class BackupTypeDialogTest : public ::testing::Test {
protected:
    // The GUI is shared by the whole program; if it can't start, every test stops here with the
    // harness's error text.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
    }
};

// Two-step creation by class name: the registered name "backUp" must yield a BackupTypeDialog
// whose class info lists wxDialog as base, and Create must then work on it.
TEST_F(BackupTypeDialogTest, MadeByName) {
    wxObject* object = wxCreateDynamicObject("backUp");
    ASSERT_NE(object, nullptr);
    auto* dialog = dynamic_cast<BackupTypeDialog*>(object);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->GetClassInfo()->GetBaseClassName1(), L"wxDialog");
    ASSERT_TRUE(dialog->Create(nullptr, kBackupTypeDialogId, "any caption"));
    // The caption passed to Create is not the title; the dialog sets its own fixed title.
    EXPECT_EQ(dialog->GetTitle(), "Korvane Agent: Select Backup Type");
    EXPECT_EQ(dialog->OneTimeDescription()->GetLabel(),
              "Create a One Time Backup.\n\nThis will perform a full backup but any future\n"
              "changes to the disk(s) will NOT be backed up.");
    // Destroy defers deletion, so draining events lets the window really go before the next test.
    dialog->Destroy();
    testing::DrainEvents();
}

// A fresh dialog for each way, since each one ends after a single ShowModal.
TEST_F(BackupTypeDialogTest, EachWayOutEndsWithItsId) {
    const int ways[] = {kBackupTypeOneTimeId, kBackupTypeProtectionId, kBackupTypeScheduleId,
                        kBackupTypeCancelId, kCloseBox};
    for (int way : ways) {
        SCOPED_TRACE(::testing::Message() << "way " << way);
        auto* dialog = new BackupTypeDialog(nullptr, kBackupTypeDialogId, "Backup");
        ASSERT_NE(dialog->GetDefaultItem(), nullptr);
        // The default button is Cancel.
        EXPECT_EQ(dialog->GetDefaultItem()->GetId(), kBackupTypeCancelId);
        // CallAfter queues the action until the modal loop of ShowModal below is running, so there
        // is a loop for it to end.
        dialog->CallAfter([dialog, way] {
            if (way == kCloseBox) {
                dialog->Close();
                return;
            }
            // A synthetic button event carrying the way's id, with the matching child window as
            // its source, sent through the dialog's own handlers as a real click would be.
            wxCommandEvent click(wxEVT_BUTTON, way);
            click.SetEventObject(dialog->FindWindow(way));
            dialog->ProcessWindowEvent(click);
        });
        // For example, clicking kBackupTypeScheduleId must return kBackupTypeScheduleId, while the
        // close box returns the dialog's id.
        EXPECT_EQ(dialog->ShowModal(), way == kCloseBox ? kBackupTypeDialogId : way);
        dialog->Destroy();
        testing::DrainEvents();
    }
}

// Keys match exactly: the "icon/" prefix and the letter case are both required, and an empty key
// finds nothing. Every known picture is 64 x 64 with a mask.
TEST_F(BackupTypeDialogTest, PicturesAreBuiltIn) {
    struct Case {
        const char* key;
        bool known;
    };
    const Case cases[] = {
        {"icon/OneTimeBackup.png", true},  {"icon/ContProtectBackup.png", true},
        {"icon/backupSchedule.png", true}, {"icon/onetimebackup.png", false},
        {"OneTimeBackup.png", false},      {"", false},
    };
    for (const Case& c : cases) {
        const wxBitmap picture = GetBitmapResource(c.key);
        EXPECT_EQ(picture.IsOk(), c.known) << c.key;
        if (c.known) {
            EXPECT_EQ(picture.GetWidth(), 64) << c.key;
            EXPECT_EQ(picture.GetHeight(), 64) << c.key;
            EXPECT_NE(picture.GetMask(), nullptr) << c.key << ": one transparent colour";
        }
    }
}

// The width with the default texts is the baseline, and every description is at least 280 wide.
TEST_F(BackupTypeDialogTest, LongerCatalogWidensTheDialog) {
    auto* plain = new BackupTypeDialog(nullptr, kBackupTypeDialogId, "Backup");
    const int plainWidth = plain->GetSize().GetWidth();
    for (wxStaticText* description : {plain->OneTimeDescription(), plain->ProtectionDescription(),
                                      plain->ScheduleDescription()}) {
        EXPECT_GE(description->GetSize().GetWidth(), 280);
    }
    plain->Destroy();
    testing::DrainEvents();

    // From here on dialogs use the test catalog, whose One Time text is longer; nothing in this
    // test restores the earlier catalog.
    ASSERT_TRUE(testing::UseTestCatalog("en_GB"));
    auto* longer = new BackupTypeDialog(nullptr, kBackupTypeDialogId, "Backup");
    EXPECT_TRUE(longer->OneTimeDescription()->GetLabel().StartsWith(
        "Create a One Time Backup of every selected disk"));
    EXPECT_GT(longer->GetSize().GetWidth(), plainWidth);
    for (wxStaticText* description : {longer->OneTimeDescription(), longer->ProtectionDescription(),
                                      longer->ScheduleDescription()}) {
        EXPECT_GE(description->GetSize().GetWidth(), 280);
        // A description at least as wide as its best size shows its label without clipping.
        EXPECT_GE(description->GetSize().GetWidth(), description->GetBestSize().GetWidth())
            << description->GetLabel() << ": shown whole";
    }
    // The picture goes to KV_SCREENSHOT_DIR so the wider layout can be checked by eye.
    EXPECT_TRUE(testing::ScreenshotOfWindow(
        longer, std::string(KV_SCREENSHOT_DIR) + "/backup-type-longer-catalog.png"));
    longer->Destroy();
    testing::DrainEvents();
}

// A longer catalog widens the texts, not the edges a person lines up: both
// group boxes share their left and right edges, the three picture buttons
// their left edge and width, the three descriptions their left edge.
TEST_F(BackupTypeDialogTest, FitsTheScreenLongerCatalogKeepsEdgesAligned) {
    // The empty name keeps whatever catalog is already in use; "en_GB" then switches to the test
    // catalog before the second dialog.
    for (const char* catalog : {"", "en_GB"}) {
        if (*catalog != '\0') {
            ASSERT_TRUE(testing::UseTestCatalog(catalog));
        }
        auto* dialog = new BackupTypeDialog(nullptr, kBackupTypeDialogId, "Backup");
        std::vector<wxRect> boxes;
        for (wxWindow* child : dialog->GetChildren()) {
            if (dynamic_cast<wxStaticBox*>(child) != nullptr) {
                boxes.push_back(child->GetRect());
            }
        }
        // Exactly two static boxes are expected among the dialog's children; they are told apart
        // by dynamic_cast.
        ASSERT_EQ(boxes.size(), 2u) << catalog;
        EXPECT_EQ(boxes[0].GetLeft(), boxes[1].GetLeft()) << catalog << ": the boxes' left edges";
        EXPECT_EQ(boxes[0].GetRight(), boxes[1].GetRight())
            << catalog << ": the boxes' right edges";
        // The One Time button is the reference that the other two picture buttons must line up
        // with.
        const wxRect oneTime = dialog->FindWindow(kBackupTypeOneTimeId)->GetRect();
        for (int id : {kBackupTypeProtectionId, kBackupTypeScheduleId}) {
            const wxRect button = dialog->FindWindow(id)->GetRect();
            EXPECT_EQ(button.GetLeft(), oneTime.GetLeft()) << catalog << ": button " << id;
            EXPECT_EQ(button.GetWidth(), oneTime.GetWidth()) << catalog << ": button " << id;
        }
        const int textLeft = dialog->OneTimeDescription()->GetPosition().x;
        for (wxStaticText* description :
             {dialog->ProtectionDescription(), dialog->ScheduleDescription()}) {
            EXPECT_EQ(description->GetPosition().x, textLeft)
                << catalog << ": " << description->GetLabel();
        }
        dialog->Destroy();
        testing::DrainEvents();
    }
}

// The screenshot test runs once per language given in the instantiation below.
class BackupTypeDialogScreenshotTest : public BackupTypeDialogTest,
                                       public ::testing::WithParamInterface<const char*> {};

TEST_P(BackupTypeDialogScreenshotTest, ShowsTheThreeChoices) {
    const std::string language = GetParam();
    // English uses the built-in texts; any other language loads the agent's real catalog and fails
    // if the locale or catalog is missing.
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
    }
    auto* dialog = new BackupTypeDialog(nullptr, kBackupTypeDialogId, "Backup");
    // The picture shows the three choices in the reader's language.
    if (language == "en") {
        EXPECT_EQ(dialog->GetTitle(), "Korvane Agent: Select Backup Type");
        EXPECT_TRUE(
            dialog->OneTimeDescription()->GetLabel().StartsWith("Create a One Time Backup."));
    } else {
        EXPECT_EQ(dialog->GetTitle(),
                  wxString::FromUTF8("Korvane エージェント: バックアップの種類の選択"));
    }
    for (wxStaticText* description : {dialog->OneTimeDescription(), dialog->ProtectionDescription(),
                                      dialog->ScheduleDescription()}) {
        EXPECT_FALSE(description->GetLabel().empty());
        // Every English label is plain ASCII, and every Japanese one must contain other
        // characters, which shows that each description was translated.
        EXPECT_EQ(description->GetLabel().IsAscii(), language == "en") << description->GetLabel();
    }
    EXPECT_TRUE(testing::ScreenshotOfWindow(
        dialog, std::string(KV_SCREENSHOT_DIR) + "/backup-type-" + language + ".png"));
    dialog->Destroy();
    testing::DrainEvents();
}

// Two runs, each writing backup-type-<language>.png.
INSTANTIATE_TEST_SUITE_P(BackupTypeDialogScreenshot, BackupTypeDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

}  // namespace
}  // namespace kvagent
