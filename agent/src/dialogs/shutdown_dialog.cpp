/*
 * Builds the dialog's white panel (texts, the Shut down, Restart and Log off rows, the check box
 * and the notice), then fills the texts from the session. SetSession has to run before Create,
 * because building the controls ends in ChooseTexts, which reads the log-off flag through
 * session_. Each link, the Cancel button and the close box become a ShutdownChoice. Choose hands
 * it to ApplyShutdownChoice with the real log, SystemExit and database write, shows any refusal
 * box and destroys the dialog.
 */
#include "shutdown_dialog.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/hyperlink.h>
// After wx/hyperlink.h, which it builds on.
#include <wx/generic/hyperlink.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/statline.h>

#include "agent_log.h"
#include "dialog_box.h"
#include "dialog_results.h"
#include "dialog_setup.h"
#include "picture_store.h"
#include "shutdown_rules.h"
#include "system_exit.h"
#include "text_helpers.h"

namespace kvagent {

namespace {

const wxColour kLinkBlue(0, 0, 255);

// A row's picture: it only decorates the row, so it is disabled and sends
// nothing; it keeps its colours rather than the toolkit's greyed form.
wxBitmapButton* RowPicture(wxWindow* panel, int id, const char* key) {
    const wxBitmap picture = GetBitmapResource(key);
    auto* button = new wxBitmapButton(panel, id, picture, wxDefaultPosition, wxDefaultSize,
                                      wxBU_AUTODRAW | wxNO_BORDER);
    button->SetBitmapDisabled(picture);
    button->Disable();
    return button;
}

// The toolkit's own link draws in the theme's colour whatever it is told;
// the generic one draws the link blue in every state.
wxHyperlinkCtrlBase* RowLink(wxWindow* panel, int id, const wxString& label) {
    // No URL is given: a click only raises the hyperlink event, which the table at the end sends
    // by id to one of the link handlers.
    auto* link = new wxGenericHyperlinkCtrl(panel, id, label, wxEmptyString, wxDefaultPosition,
                                            wxDefaultSize, wxHL_DEFAULT_STYLE);
    link->SetNormalColour(kLinkBlue);
    link->SetVisitedColour(kLinkBlue);
    link->SetHoverColour(kLinkBlue);
    return link;
}

}  // namespace

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(ShutdownDialog, "ShutDownDialog")

ShutdownDialog::ShutdownDialog() {
    // With an empty session, SetSession gives the dialog its own flags, both 0, so the texts are
    // those for a shutdown or restart request.
    SetSession(ShutdownSession{});
}

ShutdownDialog::ShutdownDialog(const ShutdownSession& session, wxWindow* parent, wxWindowID id,
                               const wxString& caption, const wxPoint& position, const wxSize& size,
                               long style) {
    // The session comes first because Create builds the controls, and their texts read the log-off
    // flag.
    SetSession(session);
    Create(parent, id, caption, position, size, style);
}

void ShutdownDialog::SetSession(const ShutdownSession& session) {
    session_ = session;
    // A flag the caller did not give is redirected to the dialog's own int, so later reads and
    // writes never go through a null pointer; a second SetSession redirects again from the new
    // session.
    if (session_.endSessionAllowed == nullptr) {
        session_.endSessionAllowed = &ownEndSessionAllowed_;
    }
    if (session_.logoffRequested == nullptr) {
        session_.logoffRequested = &ownLogoffRequested_;
    }
}

bool ShutdownDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                            const wxPoint& position, const wxSize& size, long style) {
    return CreateDialogWindow(*this, parent, id, caption, position, size, style,
                              [this] { CreateControls(); });
}

void ShutdownDialog::CreateControls() {
    auto* dialogSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(dialogSizer);

    auto* panel = new wxPanel(this, kShutdownPanelId, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL, "panel");
    panel->SetBackgroundColour(wxColour(255, 255, 255));
    dialogSizer->Add(panel, 0, wxGROW, 5);
    // Kept as a member: ChooseTexts hides the Shut down and Restart rows through it, and the two
    // row queries search it.
    panelSizer_ = new wxBoxSizer(wxVERTICAL);
    panel->SetSizer(panelSizer_);

    auto* infoRow = new wxBoxSizer(wxHORIZONTAL);
    panelSizer_->Add(infoRow, 0, wxGROW | wxALL, 5);
    infoRow->Add(new wxStaticBitmap(panel, wxID_STATIC, GetBitmapResource("icon/info.png"),
                                    wxDefaultPosition, wxSize(42, 42)),
                 0, wxALL, 5);
    auto* textColumn = new wxBoxSizer(wxVERTICAL);
    infoRow->Add(textColumn, 0, wxGROW | wxALL, 5);

    titleText_ = new wxStaticText(panel, wxID_STATIC, wxEmptyString);
    titleText_->SetFont(
        wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Tahoma"));
    titleText_->SetForegroundColour(wxColour(0, 0, 159));
    textColumn->Add(titleText_, 0, wxGROW | wxALL, 5);
    detailText_ = new wxStaticText(panel, wxID_STATIC, wxEmptyString);
    textColumn->Add(detailText_, 0, wxGROW | wxALL, 5);
    // Two 5-by-5 spacers, each with a 5-pixel border all round, take 15 pixels apiece, a 30-pixel
    // gap between the detail text and the first row.
    textColumn->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    textColumn->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    const int centred = wxALIGN_CENTER_VERTICAL | wxALL;
    shutDownRow_ = new wxBoxSizer(wxHORIZONTAL);
    textColumn->Add(shutDownRow_, 0, wxGROW | wxALL, 5);
    shutDownRow_->Add(RowPicture(panel, kShutdownPictureId, "icon/sys_turn_off24.png"), 0, centred,
                      5);
    shutDownRow_->Add(RowLink(panel, kShutdownLinkId, _("Shut down")), 0, centred, 5);

    restartRow_ = new wxBoxSizer(wxHORIZONTAL);
    textColumn->Add(restartRow_, 0, wxGROW | wxALL, 5);
    restartRow_->Add(RowPicture(panel, kRestartPictureId, "icon/sys_restart24.png"), 0, centred, 5);
    restartRow_->Add(RowLink(panel, kRestartLinkId, _("Restart")), 0, centred, 5);

    // The Log off row as its neighbours, its check box below the link with
    // the same left edge.
    auto* logOffRow = new wxBoxSizer(wxHORIZONTAL);
    textColumn->Add(logOffRow, 0, wxGROW | wxALL, 5);
    wxBitmapButton* logOffPicture = RowPicture(panel, kLogOffPictureId, "icon/sys_log_off24.png");
    logOffRow->Add(logOffPicture, 0, centred, 5);
    logOffRow->Add(RowLink(panel, kLogOffLinkId, _("Log off")), 0, centred, 5);
    autoShutdownCheck_ =
        new wxCheckBox(panel, kAutoShutdownCheckId, _("Shut down after backup completed"),
                       wxDefaultPosition, wxDefaultSize, wxCHK_2STATE, wxDefaultValidator, "check");
    // Starts unticked each time; only the Log off choice reads it.
    autoShutdownCheck_->SetValue(false);
    // The row's border, the picture with its two borders, the link's border.
    const int linkIndent = 5 + 5 + logOffPicture->GetBestSize().GetWidth() + 5 + 5;
    textColumn->Add(autoShutdownCheck_, 0, wxLEFT, linkIndent);

    panelSizer_->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    noticeRow_ = new wxBoxSizer(wxHORIZONTAL);
    panelSizer_->Add(noticeRow_, 0, wxGROW | wxALL, 5);
    noticeRow_->Add(new wxStaticBitmap(panel, wxID_STATIC, GetBitmapResource("icon/alert24.png"),
                                       wxDefaultPosition, wxSize(24, 24)),
                    0, centred, 5);
    noticeText_ = new wxStaticText(panel, wxID_STATIC, wxEmptyString);
    noticeRow_->Add(noticeText_, 0, centred, 5);

    dialogSizer->Add(
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
        wxGROW | wxALL, 5);
    auto* cancel = new wxButton(this, kShutdownCancelId, _("Cancel"));
    dialogSizer->Add(cancel, 0, wxALIGN_RIGHT | wxALL, 5);
    // The keyboard starts on Cancel: a stray Return must not end the
    // session.
    cancel->SetFocus();

    WriteAgentLog("AGENT: SHUTDOWN_LOGOFF_START");
    // Last, because it sets the labels and hides rows that must all exist by now.
    ChooseTexts();
}

void ShutdownDialog::ChooseTexts() {
    // Any nonzero value counts as a log-off request; it picks the notice's two lines and whether
    // the Shut down and Restart rows stay.
    const bool logoff = *session_.logoffRequested != 0;
    wxString first;
    wxString second;
    if (session_.scheduleExists) {
        titleText_->SetLabel(ExpandTranslated("%P Agent has detected a backup schedule."));
        // Only the exact token "OTB" gives One Time Backup; "CPB", an empty string or anything
        // else shows Continuous Protection Backup.
        const wxString type = session_.scheduleTypeText == "OTB"
                                  ? _("Backup Type: One Time Backup")
                                  : _("Backup Type: Continuous Protection Backup");
        detailText_->SetLabel(_("Schedule: ") + session_.scheduleDateText + "\n" + type + "\n" +
                              _("Status: Backup Schedule Enabled"));
        if (logoff) {
            first = _("Schedule backup will be active and enabled during log off.");
            second = _("You can also choose to shut down after schedule backup.");
        } else {
            first = _("If the computer is shut down, schedule backup will not be run.");
            second = _("Schedule backup will be active and enabled during log off.");
        }
    } else {
        titleText_->SetLabel(ExpandTranslated("%P Agent backup in progress."));
        detailText_->SetLabel(_("A backup is currently in progress."));
        if (logoff) {
            first = _("Current backup will continue to run during log off.");
            second = _("You can also choose to shut down after backup completed.");
        } else {
            first = _("Shut down or restart will cancel and stop the current backup.");
            second = _("Choose log off to continue the current backup.");
        }
    }
    // With a log-off requested, only the Log off row and its check box remain. The search is
    // recursive because the rows sit in the text column inside the info row, not directly in
    // panelSizer_; Layout closes the gap they leave.
    if (logoff) {
        panelSizer_->Hide(shutDownRow_, true);
        panelSizer_->Hide(restartRow_, true);
        panelSizer_->Layout();
    }
    noticeText_->SetLabel(first + "\n" + second);
}

bool ShutdownDialog::ShutDownRowShown() const {
    const wxSizerItem* row =
        panelSizer_ != nullptr ? panelSizer_->GetItem(shutDownRow_, true) : nullptr;
    return row != nullptr && row->IsShown();
}

bool ShutdownDialog::RestartRowShown() const {
    const wxSizerItem* row =
        panelSizer_ != nullptr ? panelSizer_->GetItem(restartRow_, true) : nullptr;
    return row != nullptr && row->IsShown();
}

void ShutdownDialog::Choose(ShutdownChoice choice) {
    // The services are bound here to this dialog's session, so a stored wish goes to the session's
    // database or to an existing KVAgent.db.
    ShutdownServices services;
    services.log = [](const wxString& line) { WriteAgentLog(line); };
    services.systemExit = [](SystemExitOption option) {
        return SystemExit(static_cast<int>(option));
    };
    services.storeRequest = [this](const WCHAR* value) {
        return StoreShutdownRequest(session_, value);
    };
    const ShutdownOutcome outcome =
        ApplyShutdownChoice(choice, autoShutdownCheck_->GetValue(),
                            {*session_.endSessionAllowed, *session_.logoffRequested}, services);
    if (outcome.box) {
        ShowDialogBox(*outcome.box);
    }
    // Every choice ends here, refused or not: after a failed shutdown the dialog is gone and the
    // user has to ask Windows again.
    Destroy();
}

void ShutdownDialog::OnShutDownLink(wxHyperlinkEvent& /*event*/) {
    Choose(ShutdownChoice::ShutDown);
}

void ShutdownDialog::OnRestartLink(wxHyperlinkEvent& /*event*/) {
    Choose(ShutdownChoice::Restart);
}

void ShutdownDialog::OnLogOffLink(wxHyperlinkEvent& /*event*/) {
    Choose(ShutdownChoice::LogOff);
}

void ShutdownDialog::OnCancelClick(wxCommandEvent& /*event*/) {
    Choose(ShutdownChoice::Cancel);
}

void ShutdownDialog::OnCloseWindow(wxCloseEvent& /*event*/) {
    // The close box is never vetoed: closing counts as the Close choice, which, like Cancel,
    // clears both flags and withdraws the stored wish.
    Choose(ShutdownChoice::Close);
}

// clang-format off
wxBEGIN_EVENT_TABLE(ShutdownDialog, wxDialog)
    EVT_CLOSE(ShutdownDialog::OnCloseWindow)
    EVT_HYPERLINK(kShutdownLinkId, ShutdownDialog::OnShutDownLink)
    EVT_HYPERLINK(kRestartLinkId, ShutdownDialog::OnRestartLink)
    EVT_HYPERLINK(kLogOffLinkId, ShutdownDialog::OnLogOffLink)
    EVT_BUTTON(kShutdownCancelId, ShutdownDialog::OnCancelClick)
wxEND_EVENT_TABLE()

}  // namespace kvagent
// clang-format on
