/*
 * Maps icon codes to tray icon files, packs a notice's title and message into one text split at
 * the first '=', and keeps one notice window per request. Show creates the window once and reuses
 * it afterwards, marks notices visible and places the window in the stack; Close only hides it. On
 * destruction, a window that is still visible or waiting to hide is set to destroy itself when
 * hidden; otherwise it is destroyed at once.
 */
#include "balloon_notice.h"

#include "notice_stacking.h"
#include "notice_window.h"

namespace kvagent::notice {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;

}  // namespace

const char* BalloonIconFile(int iconCode) {
    static const char* const kFiles[] = {
        "resource/systray_active.ico", "resource/systray_inactive.ico",
        "resource/systray_pause.ico",  "resource/systray_alert.ico",
        "resource/systray_sync.ico",   "resource/systray_syncb.ico",
        "resource/systray_server.ico", "resource/systray_schedule.ico",
    };
    // Codes from kBalloonActive through kBalloonSchedule index the table in order; any other code
    // with a bit of 0xF00 set gets the server icon, and the rest an empty path.
    if (iconCode >= kBalloonActive && iconCode <= kBalloonSchedule) {
        return kFiles[iconCode - kBalloonActive];
    }
    return (iconCode & 0xF00) != 0 ? "resource/systray_server.ico" : "";
}

wxString JoinNoticeText(const wxString& title, const wxString& message) {
    // An empty message gives just the title, with no '='.
    return message.empty() ? title : title + "=" + message;
}

void SplitNoticeText(const wxString& text, wxString* title, wxString* message) {
    int split = text.Find('=');
    // Only the first '=' splits, so later ones stay in the message: "A=b=c" gives title "A" and
    // message "\nb=c"; the message always starts with a line break, even when the text has no '='.
    if (split == wxNOT_FOUND) {
        *title = text;
        *message = "\n";
        return;
    }
    *title = text.Left(split);
    *message = "\n" + text.Mid(split + 1);
}

NotificationMessageBase::NotificationMessageBase(NoticeState& notices, const wxString& title,
                                                 const wxString& message, wxWindow* parent,
                                                 int flags)
    : notices_(notices), title_(title), message_(message), parent_(parent), flags_(flags) {}

GenericNotificationMessage::~GenericNotificationMessage() {
    if (window_ == nullptr) {
        return;
    }
    // A notice on screen outlives its request, also one without a time-out
    // (it stays until clicked or closed): it destroys itself when it goes.
    if (window_->IsShown() || window_->HideTimerRunning()) {
        window_->SetDeleteOnHide(true);
    } else {
        window_->Destroy();
    }
}

bool GenericNotificationMessage::Show(int timeoutSeconds) {
    notices_.visible = 1;
    // -1 asks for the default of 10 seconds; any other value, including 0, passes through
    // unchanged.
    if (timeoutSeconds == -1) {
        timeoutSeconds = kDefaultTimeoutSeconds;
    }
    wxString text = JoinNoticeText(title_, message_);
    if (window_ == nullptr) {
        // The window is made once per request and updated in place by later calls.
        window_ = new NotificationMessageDialog(notices_, parent_, text, timeoutSeconds, flags_);
    } else {
        window_->SetNotice(parent_, text, timeoutSeconds, flags_);
    }
    // Above every window but the modal dialogs, also when it was on the
    // screen already.
    ShowInStack(*window_);
    return true;
}

bool GenericNotificationMessage::Close() {
    if (window_ == nullptr) {
        // Without a window there is nothing to hide, and false tells the caller so.
        return false;
    }
    window_->Hide();
    return true;
}

}  // namespace kvagent::notice
