/*
 * Shows the bad-sector warning and closes it by itself. CreateControls lays out a heading, the
 * warning text, an advice line, a countdown line and an OK button, then starts a one-second
 * machine-clock timer that calls CountdownTick. The tick and the two handlers share secondsLeft_
 * and countdownTimer_, and each path that ends the dialog stops the timer before EndModal. OK ends
 * the run with the OK id; the close box and the end of the countdown end it with the dialog's own
 * id.
 */
#include "bad_sector_dialog.h"

#include <wx/button.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wxwin/machine_time.h>

#include "dialog_results.h"
#include "dialog_setup.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(BadSectorDialog, "BadSectorWarning")

// clang-format off
wxBEGIN_EVENT_TABLE(BadSectorDialog, wxDialog)
    EVT_BUTTON(kBadSectorOkId, BadSectorDialog::OnOkClick)
    EVT_CLOSE(BadSectorDialog::OnCloseWindow)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace {
    // Must stay in step with the initial countdown label built in CreateControls, which writes the
    // same number of seconds as text.
    constexpr int kCountdownSeconds = 30;
    // Timer period: one tick per second of the countdown.
    constexpr uint32_t kTickMs = 1000;

}  // namespace

BadSectorDialog::BadSectorDialog() = default;

BadSectorDialog::BadSectorDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                                 const wxPoint& position, const wxSize& size, long style) {
    Create(parent, id, caption, position, size, style);
}

// Defined here rather than in the header because unique_ptr needs MachineTimer to be a complete
// type where the destructor is generated.
BadSectorDialog::~BadSectorDialog() = default;

bool BadSectorDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                             const wxPoint& position, const wxSize& size, long style) {
    return CreateDialogWindow(*this, parent, id, caption, position, size, style,
                              [this] { CreateControls(); });
}

void BadSectorDialog::CreateControls() {
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer);
    // Shared sizer flags for every centred row of the layout.
    const int centred = wxALIGN_CENTER_HORIZONTAL | wxALL;

    auto* heading = new wxStaticText(this, wxID_STATIC, _("Bad Sector Warning"));
    heading->SetFont(
        wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, "Tahoma"));
    topSizer->Add(heading, 0, centred, 5);
    topSizer->Add(5, 5, 0, centred, 5);
    // Starts empty; its label is set below once the translated parts have been joined.
    messageText_ = new wxStaticText(this, wxID_STATIC, wxEmptyString);
    topSizer->Add(messageText_, 0, centred, 5);
    topSizer->Add(5, 5, 0, centred, 5);
    topSizer->Add(new wxStaticText(this, wxID_STATIC,
                                   _("If you are unsure, please contact your Administrator.")),
                  0, centred, 5);
    countdownText_ =
        new wxStaticText(this, wxID_STATIC, _("This message box will close in 30 seconds."));
    topSizer->Add(countdownText_, 0, centred, 5);
    topSizer->Add(
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
        wxEXPAND | wxALL, 5);
    auto* buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, kBadSectorOkId, _("&OK")));
    buttons->Realize();
    topSizer->Add(buttons, 0, centred, 5);

    SetTitle(ExpandTranslated("%P Agent: Bad Sector Warning"));
    messageText_->SetLabel(
        _("Possible bad sector(s) have been detected during Backup or Continuous Protection.") +
        "\n\n" +
        ExpandTranslated("%P Agent has successfully created a One Time Backup or Continuous "
                         "Protection Backup%Nbut possible bad sector(s) may cause your backup to "
                         "be inconsistent.") +
        "\n\n" +
        ExpandTranslated("It is recommended to perform a Full Surface Scan of all drives or "
                         "disks using diagnostic tools%Nfrom your hard disk manufacturer to "
                         "rectify any bad sector(s) before creating a new backup to ensure the "
                         "integrity of your data."));
    // Reset before the timer starts, so a tick never sees a stale count.
    secondsLeft_ = kCountdownSeconds;
    // The countdown runs on the machine clock, as every wait of the agent does.
    countdownTimer_ = std::make_unique<kv::wxwin::MachineTimer>([this] { CountdownTick(); });
    // The first tick comes one second after Start, not at once.
    countdownTimer_->Start(kTickMs);
}

bool BadSectorDialog::CountdownRunning() const {
    return countdownTimer_ != nullptr && countdownTimer_->IsRunning();
}

void BadSectorDialog::CountdownTick() {
    // Trace: the count starts at 30. The first tick shows 30, and so on, until the 30th tick shows
    // "1 second". The 31st tick finds 0, stops the timer and ends the dialog, about 31 seconds
    // after the start.
    if (secondsLeft_ == 0) {
        countdownTimer_->Stop();
        EndModal(kBadSectorDialogId);
    } else if (secondsLeft_ == 1) {
        countdownText_->SetLabel(_("This message box will close in ") +
                                 wxString::Format("%d", secondsLeft_) + " " + _("second"));
    } else {
        countdownText_->SetLabel(_("This message box will auto close in ") +
                                 wxString::Format("%d", secondsLeft_) + " " + _("seconds"));
    }
    // Runs after every branch, including the one that ends the dialog.
    --secondsLeft_;
}

void BadSectorDialog::OnOkClick(wxCommandEvent& /*event*/) {
    // countdownTimer_ is created in CreateControls, so this handler and the close handler rely on
    // Create having run.
    countdownTimer_->Stop();
    EndModal(kBadSectorOkId);
}

void BadSectorDialog::OnCloseWindow(wxCloseEvent& /*event*/) {
    countdownTimer_->Stop();
    // The close box ends the run the same way the countdown does, with 10017.
    EndModal(kBadSectorDialogId);
}

}  // namespace kvagent
