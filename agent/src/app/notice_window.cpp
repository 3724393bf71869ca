#include "notice_window.h"

#include <wx/display.h>
#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wxwin/machine_time.h>

#include "balloon_notice.h"
#include "data_folder_icon.h"
#include "main_gui.h"
#include "notice_stacking.h"
#include "screen_fit.h"

namespace kvagent::notice {
namespace {

constexpr int kBorder = 5;
constexpr int kRightMargin = 20;
constexpr unsigned kAfterLeaveMs = 5000;
const wxColour kNoticeColour(255, 183, 29);

}  // namespace

NotificationMessageDialog::NotificationMessageDialog(NoticeState& notices, wxWindow* parent,
                                                     const wxString& text, int timeoutSeconds,
                                                     int iconCode)
    : wxFrame(parent, wxID_ANY, _("Notice"), wxDefaultPosition, wxDefaultSize,
              wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR | wxBORDER_NONE, "frame"),
      notices_(notices) {
    hideTimer_ = std::make_unique<kv::wxwin::MachineTimer>([this] { OnBalloonTimeout(); });
    Bind(wxEVT_CLOSE_WINDOW, &NotificationMessageDialog::OnBalloonClose, this);
    Bind(wxEVT_LEFT_DOWN, &NotificationMessageDialog::OnBalloonClick, this);
    Bind(wxEVT_MOTION, &NotificationMessageDialog::OnBalloonMotion, this);
    Bind(wxEVT_LEAVE_WINDOW, &NotificationMessageDialog::OnBalloonLeave, this);
    // The toolkit's GTK build tells of a pointer that jumped onto the window
    // only by its entering, without a move: that holds the notice too.
    Bind(wxEVT_ENTER_WINDOW, &NotificationMessageDialog::OnBalloonMotion, this);
    // The toolkit may size the window anew once it shows: keep its corner.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        Place();
        event.Skip();
    });
    MarkAsNotification(*this);
    SetNotice(parent, text, timeoutSeconds, iconCode);
    timeout_ = timeoutSeconds;
}

NotificationMessageDialog::~NotificationMessageDialog() = default;

void NotificationMessageDialog::SetNotice(wxWindow* parent, const wxString& text,
                                          int timeoutSeconds, int iconCode) {
    (void)parent;
    DestroyChildren();
    picture_ = nullptr;
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    if ((iconCode & 0xF00) != 0) {
        wxIcon icon;
        if (LoadDataFolderIcon(BalloonIconFile(iconCode), icon)) {
            picture_ = new wxStaticBitmap(this, wxID_ANY, icon, wxDefaultPosition, wxDefaultSize, 0,
                                          "staticBitmap");
            row->Add(picture_, 0, wxALL, kBorder);
        }
    }
    wxString title, message;
    SplitNoticeText(text, &title, &message);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(kBorder, kBorder, 0, wxALL, kBorder);
    auto* titleText =
        new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    titleText->SetFont(wxFont(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    auto* messageText = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, wxDefaultSize,
                                         0, "staticText");
    column->Add(titleText);
    column->Add(messageText);
    column->Add(kBorder, kBorder, 0, wxALL, kBorder);
    row->Add(column);
    row->Add(kBorder, kBorder, 0, wxALL, kBorder);
    // The texts send their clicks and moves here too.
    for (wxWindow* label :
         {static_cast<wxWindow*>(titleText), static_cast<wxWindow*>(messageText)}) {
        label->Bind(wxEVT_LEFT_DOWN, &NotificationMessageDialog::OnBalloonClick, this);
        label->Bind(wxEVT_MOTION, &NotificationMessageDialog::OnBalloonMotion, this);
    }
    title_ = titleText;
    message_ = messageText;
    SetSizerAndFit(row);
    SetBackgroundColour(kNoticeColour);
    Place();
    if (timeoutSeconds != 0) {
        hideTimer_->Start(static_cast<unsigned>(timeoutSeconds) * 1000u, true);
    } else {
        hideTimer_->Stop();
    }
}

void NotificationMessageDialog::Place() {
    // The first display's work area: the screen without the taskbar. A
    // taskbar at the top puts the notice below it, else it sits above the
    // bottom edge, off the work area's right edge (a taskbar at the left
    // moves that edge too). A notice larger than the work area keeps its
    // left and top edges there.
    const wxRect area = wxDisplay(0u).GetClientArea();
    const wxSize size = GetSize();
    const int x = area.GetRight() + 1 - size.x - kRightMargin;
    const int y = area.y == 0 ? area.GetBottom() + 1 - size.y - kBorder : area.y + kBorder;
    Move(MovedInto(wxRect(wxPoint(x, y), size), area).GetTopLeft());
}

bool NotificationMessageDialog::HideTimerRunning() const {
    return hideTimer_ != nullptr && hideTimer_->IsRunning();
}

wxString NotificationMessageDialog::TitleText() const {
    return title_ != nullptr ? title_->GetLabel() : wxString();
}

wxString NotificationMessageDialog::MessageText() const {
    return message_ != nullptr ? message_->GetLabel() : wxString();
}

void NotificationMessageDialog::OnBalloonMotion(wxMouseEvent& event) {
    hideTimer_->Stop();
    event.Skip();
}

void NotificationMessageDialog::OnBalloonLeave(wxMouseEvent& event) {
    hideTimer_->Stop();
    hideTimer_->Start(kAfterLeaveMs, true);
    event.Skip();
}

void NotificationMessageDialog::OnBalloonTimeout() {
    notices_.visible = 0;
    if (deleteOnHide_) {
        Destroy();
    } else {
        Hide();
    }
}

void NotificationMessageDialog::OnBalloonClick(wxMouseEvent& event) {
    (void)event;
    if (auto* main = dynamic_cast<MainGui*>(GetParent())) {
        // Stops the two-hourly repetition of the notice, then shows the window.
        main->BringUp();
    } else if (GetParent() != nullptr) {
        GetParent()->Show();
    }
    hideTimer_->Stop();
    Close();
}

void NotificationMessageDialog::OnBalloonClose(wxCloseEvent& event) {
    notices_.visible = 0;
    if (deleteOnHide_) {
        Destroy();
        return;
    }
    if (event.CanVeto()) {
        event.Veto();
    }
    Hide();
}

}  // namespace kvagent::notice
