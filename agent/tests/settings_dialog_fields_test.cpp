// The settings dialog's fields and ending: typed characters outside a
// field's list are swallowed, Apply refuses what the key filter cannot stop
// (pasted text, blank fields, no disk), Cancel and the close box ask first,
// and screenshots of the dialog in English and Japanese.
#include <gtest/gtest.h>
#include <wx/busyinfo.h>
#include <wx/display.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_login.h"
#include "dialog_results.h"
#include "dialog_test_gui.h"
#include "settings_dialog.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

using testing::DiskSpec;
using testing::ServiceAnswer;

// Same unit as the table's sizes, so 250 * kGiB is a 250 GiB disk.
constexpr UINT64 kGiB = 1024ull * 1024 * 1024;

// A machine as a person might have it: a system disk with an NTFS and a
// FAT32 volume, a dynamic disk, and a disk with a Linux partition.
std::vector<DiskSpec> MachineDisks() {
    // The order here is the order of the tick boxes: system disk, dynamic disk, Linux disk. The
    // ticks vectors below follow it.
    return {
        testing::SystemDisk(),
        {2, 250 * kGiB, {}},
        {1, 60 * kGiB, {{"d0002-p0001.bkp", 0x83, 0, "", 60 * kGiB, 0}}},
    };
}

// SetUp readies the machine, its stored config, the table and the responder. A test then calls
// Build. TearDown destroys any dialog and drains events before it resets the responder and the
// machine.
class SettingsDialogFieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper asserts inside itself, and a fatal failure there only returns from the
        // helper; this check stops SetUp as well.
        ASSERT_NO_FATAL_FAILURE(testing::StartGuiAndMachine(machine_));
        ASSERT_TRUE(machine_->StoreConfig("qmqmqmqmqmqmqmqmqmqm", "QM", "QM", "QM"));
        toc_ = testing::MakeToc(MachineDisks());
        service_ = std::make_unique<testing::RequestResponder>(ServiceAnswer::WritesToc, toc_.get(),
                                                               machine_->DataFile("struct.toc"));
        ASSERT_TRUE(service_->Ready());
    }

    void TearDown() override {
        if (dialog_ != nullptr) {
            dialog_->Destroy();
            testing::DrainEvents();
        }
        service_.reset();
        machine_.reset();
    }

    // The dialog reads the database and asks the service while it is constructed, so Build is
    // called only after SetUp has the responder ready.
    SettingsDialog* Build() {
        dialog_ = new SettingsDialog(nullptr, kSettingsDialogId, "Settings");
        return dialog_;
    }

    // Sends the button event straight to the dialog's handlers, with no real click. The event's
    // source is set to the button, found by its id.
    void Press(int id) {
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dialog_->FindWindow(id));
        dialog_->ProcessWindowEvent(click);
    }

    std::unique_ptr<testing::SettingsMachine> machine_;
    std::unique_ptr<TocDataStruct> toc_;
    std::unique_ptr<testing::RequestResponder> service_;
    SettingsDialog* dialog_ = nullptr;
};

TEST_F(SettingsDialogFieldsTest, TypedCharactersOutsideTheListAreSwallowed) {
    Build();
    // Shown and drained so the fields have screen positions and can take the focus.
    dialog_->Show();
    testing::DrainEvents();
    struct Case {
        wxTextCtrl* field;
        const char* typed;
        const char* kept;
    };
    // Space and semicolon are dropped in all three fields, while '@', '!' and '.' are kept, e.g.
    // "Ann B;" keeps "AnnB".
    const Case cases[] = {
        {dialog_->ServerText(), "10.0.0.1 ;x", "10.0.0.1x"},
        {dialog_->NameText(), "Ann B;", "AnnB"},
        {dialog_->PasswordText(), "p@ss w;rd!", "p@sswrd!"},
    };
    wxUIActionSimulator input;
    for (const Case& c : cases) {
        // Keys reach the window under the pointer, and there the field with the focus.
        const wxRect field = c.field->GetScreenRect();
        ASSERT_TRUE(input.MouseMove(field.GetLeft() + 5, field.GetTop() + field.GetHeight() / 2));
        c.field->SetFocus();
        testing::DrainEvents();
        // Types the text as key presses, so the key filter sees each character.
        ASSERT_TRUE(input.Text(c.typed));
        testing::DrainEvents();
        EXPECT_EQ(c.field->GetValue(), c.kept) << c.typed;
    }
}

// ChangeValue sets the text without key events, as a paste would. Apply's own checks must
// therefore catch what the filter would have stopped.
TEST_F(SettingsDialogFieldsTest, ApplyRefusesWhatTheKeyFilterCannotStop) {
    Build();
    struct Case {
        const char* what;
        const wxString server;
        const wxString name;
        const wxString password;
        std::vector<bool> ticks;  // per disk: the system disk, the dynamic one, the Linux one
        const char* message;
    };
    const char* kBlank =
        "One or more required fields are blank.\n\nPlease fill in all required fields.";
    const char* kInvalid = "Input field contains invalid non-English characters.";
    const char* kNoDisk =
        "No disk has being selected for backup.\n\nPlease select at least one disk.";
    // "a b" is not blank but invalid, because the space is inside it. A code of 128 or more and a
    // server beginning with a dash are also refused as invalid.
    const Case cases[] = {
        {"blank server", "", "ann", "secret-1", {true, false, false}, kBlank},
        {"blank password", "backup.example", "ann", "", {true, false, false}, kBlank},
        {"pasted blank", "a b", "ann", "secret-1", {true, false, false}, kInvalid},
        {"pasted semicolon", "backup.example", "an;n", "secret-1", {true, false, false}, kInvalid},
        {"code of 128 or more",
         "backup.example",
         wxString::FromUTF8("ann\xc3\xa9"),
         "secret-1",
         {true, false, false},
         kInvalid},
        {"server as an option",
         "-oProxyCommand",
         "ann",
         "secret-1",
         {true, false, false},
         kInvalid},
        {"no disk", "backup.example", "ann", "secret-1", {false, false, false}, kNoDisk},
        {"only a disk that cannot be chosen",
         "backup.example",
         "ann",
         "secret-1",
         {false, true, false},
         kNoDisk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::BoxRecorder boxes;
        dialog_->ServerText()->ChangeValue(c.server);
        dialog_->NameText()->ChangeValue(c.name);
        dialog_->PasswordText()->ChangeValue(c.password);
        ASSERT_EQ(dialog_->DiskChecks().size(), c.ticks.size());
        for (size_t i = 0; i < c.ticks.size(); ++i) {
            dialog_->DiskChecks()[i]->SetValue(c.ticks[i]);
        }
        Press(kSettingsApplyId);
        // Exactly one box per case: Apply reports only the first problem it finds.
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].message, c.message);
        EXPECT_EQ(boxes.Boxes()[0].caption, "Korvane Agent: Input Error");
        // A refused Apply leaves the database open and the dialog running.
        EXPECT_TRUE(dialog_->DatabaseOpen()) << "the dialog stays open";
    }
    // The password was in no file of the machine, its log included.
    EXPECT_FALSE(machine_->AnyFileHolds("secret-1"));
}

TEST_F(SettingsDialogFieldsTest, CancelAndCloseAskFirst) {
    struct Case {
        const char* what;
        bool closeBox;
        int answer;
        int result;  // 0: the dialog stays open
    };
    // A No leaves the dialog running until the test ends the modal run with 0. A Yes to Cancel
    // ends with kSettingsCancelId; a Yes to the close box ends with kSettingsDialogId.
    const Case cases[] = {
        {"Cancel answered No", false, wxID_NO, 0},
        {"Cancel answered Yes", false, wxID_YES, kSettingsCancelId},
        {"close box answered Yes", true, wxID_YES, kSettingsDialogId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build();
        const std::string structToc = machine_->DataFile("struct.toc");
        ASSERT_TRUE(std::filesystem::exists(structToc));
        // The recorder answers the question box with the given id.
        testing::BoxRecorder boxes({c.answer});
        int result = 0;
        // CallAfter runs once ShowModal's event loop has started, so the click or close happens
        // inside the modal run.
        dialog_->CallAfter([this, &c] {
            if (c.closeBox) {
                dialog_->Close();
            } else {
                Press(kSettingsCancelId);
            }
            if (dialog_->IsModal()) {
                // Still open: end the run as the test's own step.
                dialog_->EndModal(0);
            }
        });
        result = dialog_->ShowModal();
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].caption, "Korvane Agent: Question");
        // A confirmed end removes struct.toc and closes the database; a No leaves both.
        EXPECT_EQ(std::filesystem::exists(structToc), c.result == 0);
        EXPECT_EQ(dialog_->DatabaseOpen(), c.result == 0);
        if (c.result != 0) {
            // An ended dialog ignores a click that was still queued.
            Press(kSettingsCancelId);
            EXPECT_EQ(boxes.Boxes().size(), 1u);
            const std::vector<std::string> log = machine_->LogMessages();
            ASSERT_GE(log.size(), 2u);
            // The last two lines are the ssh id deletion, then the cancel, in that order.
            EXPECT_EQ(log[log.size() - 2], "AGENT: SETTING_DELETE_SSHID");
            EXPECT_EQ(log.back(), "AGENT: SETTING_CANCEL");
        }
        dialog_->Destroy();
        dialog_ = nullptr;
        testing::DrainEvents();
    }
}

// A close that cannot be refused ends the dialog as a confirmed cancel.
TEST_F(SettingsDialogFieldsTest, ForcedCloseEndsWithoutAsking) {
    // Close(true) cannot be vetoed. The dialog ends with the same id as a confirmed close box,
    // asks nothing and still removes struct.toc.
    Build();
    testing::BoxRecorder boxes;
    dialog_->CallAfter([this] { dialog_->Close(true); });
    EXPECT_EQ(dialog_->ShowModal(), kSettingsDialogId);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_FALSE(std::filesystem::exists(machine_->DataFile("struct.toc")));
}

// Reuses the fields fixture's machine and dialog, adding a language parameter.
class SettingsDialogScreenshotTest : public SettingsDialogFieldsTest,
                                     public ::testing::WithParamInterface<const char*> {};

TEST_P(SettingsDialogScreenshotTest, ShowsTheMachinesDisks) {
    const std::string language = GetParam();
    // English needs no catalog; any other language loads the agent's catalog for that locale
    // first.
    if (language != "en") {
        ASSERT_TRUE(testing::UseAgentCatalog(language)) << "locale or catalog " << language;
    }
    Build();
    if (language == "ja_JP") {
        // The title is read back to show that the catalog was applied.
        EXPECT_EQ(dialog_->GetTitle(), wxString::FromUTF8("Korvane エージェント: 設定"));
    }
    EXPECT_TRUE(testing::ScreenshotOfWindow(
        dialog_, std::string(KV_SCREENSHOT_DIR) + "/settings-" + language + ".png"));
}

INSTANTIATE_TEST_SUITE_P(SettingsDialogScreenshot, SettingsDialogScreenshotTest,
                         ::testing::Values("en", "ja_JP"));

// The login's busy notice comes centred on the screen; it never stands over
// the disk list, wherever the dialog is: below the dialog, or above it when
// the screen has no room below.
TEST_F(SettingsDialogFieldsTest, SettingsFitsTheScreenBusyNoticeOffTheDiskList) {
    Build();
    dialog_->Show();
    testing::DrainEvents();
    // The usable area of the display that holds the dialog, excluding task bars.
    const wxRect screen = wxDisplay(dialog_).GetClientArea();
    struct Case {
        const char* what;
        int y;  // the dialog's top; -1 centred
        bool below;
    };
    const Case cases[] = {
        {"the dialog centred", -1, true},
        {"the dialog at the screen's foot", screen.GetBottom() + 1 - dialog_->GetSize().GetHeight(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.y < 0) {
            dialog_->CentreOnScreen();
        } else {
            dialog_->Move(dialog_->GetPosition().x, c.y);
        }
        testing::DrainEvents();
        // wxBusyInfo opens its own top-level window, centred. As the newest top-level window, it
        // is the last in the list.
        wxBusyInfo notice("Authenticating Agent Name and Password, please wait...");
        wxWindow* noticeWindow = wxTopLevelWindows.GetLast()->GetData();
        ASSERT_NE(noticeWindow, dialog_);
        // Moves the notice off the disk panel: below the dialog when it fits on the screen, above
        // it otherwise.
        KeepNoticeOff(noticeWindow, dialog_->DiskPanel());
        testing::DrainEvents();
        const wxRect placed = noticeWindow->GetRect();
        const wxRect list = dialog_->DiskPanel()->GetScreenRect();
        const wxRect dialog = dialog_->GetRect();
        EXPECT_FALSE(placed.Intersects(list)) << "the notice stands over the disk list";
        EXPECT_TRUE(screen.Contains(placed)) << "the notice is on the screen";
        if (c.below) {
            EXPECT_GT(placed.GetTop(), dialog.GetBottom());
        } else {
            EXPECT_LT(placed.GetBottom(), dialog.GetTop());
        }
    }
}

}  // namespace
}  // namespace kvagent
