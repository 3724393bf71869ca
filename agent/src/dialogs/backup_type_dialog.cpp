/*
 * Builds and runs the backup-type choice dialog. Create hands CreateControls to the shared window
 * setup, which lays out two group boxes of picture-button choices and a Cancel button, then fills
 * the three descriptions with expanded, translated text. Every button and the close box end the
 * modal run through the event table, so the caller learns the choice from ShowModal's result
 * alone. The three description pointers are set only by CreateControls, and they are what the
 * public accessors return; they stay null until Create has run.
 */
#include "backup_type_dialog.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include <algorithm>

#include "dialog_results.h"
#include "dialog_setup.h"
#include "picture_store.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(BackupTypeDialog, "backUp")

wxBEGIN_EVENT_TABLE(BackupTypeDialog, wxDialog) EVT_CLOSE(BackupTypeDialog::OnCloseWindow)
    EVT_BUTTON(kBackupTypeOneTimeId, BackupTypeDialog::OnChoice)
        EVT_BUTTON(kBackupTypeProtectionId, BackupTypeDialog::OnChoice)
            EVT_BUTTON(kBackupTypeScheduleId, BackupTypeDialog::OnChoice)
                EVT_BUTTON(kBackupTypeCancelId, BackupTypeDialog::OnChoice) wxEND_EVENT_TABLE()

                    namespace {
    // Starting width of each description. The loop at the end of CreateControls widens it when a
    // text's best width is larger, and never narrows it below this value.
    constexpr int kDescriptionWidth = 280;
    const wxColour kTitleColour(0, 0, 160);

    // An 8-point Tahoma font in the given weight. It is used for the heading and the titles (bold)
    // and for the descriptions and Cancel (normal).
    wxFont Tahoma(wxFontWeight weight) {
        return wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, weight, false, "Tahoma");
    }

}  // namespace

BackupTypeDialog::BackupTypeDialog() = default;

// Runs Create at once, so this path and the two-step path (default constructor, then Create) end
// up with the same window.
BackupTypeDialog::BackupTypeDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                                   const wxPoint& position, const wxSize& size, long style) {
    Create(parent, id, caption, position, size, style);
}

bool BackupTypeDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                              const wxPoint& position, const wxSize& size, long style) {
    // Builds the controls inside CreateDialogWindow after the window exists, so the sizer hints
    // and centring applied afterwards see them.
    return CreateDialogWindow(*this, parent, id, caption, position, size, style,
                              [this] { CreateControls(); });
}

void BackupTypeDialog::CreateControls() {
    // Sets the dialog's own font first, so controls created below start from it unless they set
    // their own.
    SetFont(Tahoma(wxFONTWEIGHT_BOLD));
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer);
    topSizer->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    auto* heading = new wxStaticText(this, wxID_STATIC, _("Choose the type of backup to create."));
    heading->SetFont(Tahoma(wxFONTWEIGHT_BOLD));
    topSizer->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    // One choice: its picture button, and beside it its title over its
    // description. The buttons keep their size, so that the three titles and
    // descriptions start at one edge whatever width a catalog's texts take.
    auto addChoice = [this](wxSizer* box, int rowProportion, int id, const char* picture,
                            const wxString& title) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        // rowProportion 1 lets the two rows of the "now" box share any extra height. The single
        // row of the "later" box passes 0.
        box->Add(row, rowProportion, wxEXPAND | wxALL, 5);
        // The button's id is what OnChoice passes to EndModal, so each picture button directly
        // yields the dialog's result.
        auto* button = new wxBitmapButton(this, id, GetBitmapResource(picture), wxDefaultPosition,
                                          wxDefaultSize, wxBU_AUTODRAW);
        row->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        row->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        auto* texts = new wxBoxSizer(wxVERTICAL);
        row->Add(texts, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        auto* titleText = new wxStaticText(this, wxID_STATIC, title);
        titleText->SetForegroundColour(kTitleColour);
        titleText->SetFont(Tahoma(wxFONTWEIGHT_BOLD));
        texts->Add(titleText, 0, wxALL, 5);
        auto* description = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition,
                                             wxSize(kDescriptionWidth, -1));
        description->SetFont(Tahoma(wxFONTWEIGHT_NORMAL));
        texts->Add(description, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        // Returned so the caller can store the pointer and set the label later, once the text has
        // been expanded.
        return description;
    };

    auto* nowBox =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Start Backup Now")), wxVERTICAL);
    // Both group boxes as wide as the wider one.
    topSizer->Add(nowBox, 0, wxEXPAND | wxALL, 5);
    oneTimeDescription_ =
        addChoice(nowBox, 1, kBackupTypeOneTimeId, "icon/OneTimeBackup.png", _("One Time Backup"));
    // Spacer between the two rows of the "now" box.
    nowBox->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    protectionDescription_ =
        addChoice(nowBox, 1, kBackupTypeProtectionId, "icon/ContProtectBackup.png",
                  _("Continuous Protection Backup"));

    auto* laterBox =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Start Backup Later")), wxVERTICAL);
    topSizer->Add(laterBox, 0, wxEXPAND | wxALL, 5);
    scheduleDescription_ = addChoice(laterBox, 0, kBackupTypeScheduleId, "icon/backupSchedule.png",
                                     _("Schedule Backup"));

    topSizer->Add(
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
        wxEXPAND | wxALL, 5);
    auto* cancel = new wxButton(this, kBackupTypeCancelId, _("Cancel"));
    // Makes Cancel the default button, so the default action is Cancel and not one of the backup
    // choices.
    cancel->SetDefault();
    cancel->SetFont(Tahoma(wxFONTWEIGHT_NORMAL));
    topSizer->Add(cancel, 0, wxALIGN_RIGHT | wxALL, 5);

    SetTitle(ExpandTranslated("%P Agent: Select Backup Type"));
    // The labels are set after every control exists; the width loop below measures these labels,
    // so it must run after them.
    oneTimeDescription_->SetLabel(
        ExpandTranslated("Create a One Time Backup.%N%NThis will perform a full backup but any "
                         "future%Nchanges to the disk(s) will NOT be backed up."));
    protectionDescription_->SetLabel(
        ExpandTranslated("Create a Backup with Continuous Protection.%N%NThis will continuously "
                         "monitor and backup%Nany changes to the disk(s) after a full "
                         "backup%Nhas been completed."));
    scheduleDescription_->SetLabel(
        ExpandTranslated("Schedule a Backup to start at a later time or date."));
    // A longer translation widens its description instead of being cut off.
    for (wxStaticText* description :
         {oneTimeDescription_, protectionDescription_, scheduleDescription_}) {
        // Example: a translation whose best width is 340 gets a minimum width of 340, while one of
        // 200 keeps 280. Sizer hints are applied after CreateControls returns, so the dialog grows
        // to fit.
        description->SetMinSize(
            wxSize(std::max(kDescriptionWidth, description->GetBestSize().GetWidth()), -1));
    }
}

void BackupTypeDialog::OnCloseWindow(wxCloseEvent& /*event*/) {
    // The close box ends the run with 10007, the dialog's own id constant, which differs from
    // every button id.
    EndModal(kBackupTypeDialogId);
}

void BackupTypeDialog::OnChoice(wxCommandEvent& event) {
    // Ends with the id of the pressed button. For example, Schedule ends with 10047 and Cancel
    // with 10029.
    EndModal(event.GetId());
}

}  // namespace kvagent
