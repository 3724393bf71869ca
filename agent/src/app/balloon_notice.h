// The agent's balloon notices: a small borderless window above the taskbar
// that tells the user of a change of state, stays while the pointer rests on
// it and opens the main window when clicked. The toolkit has classes of the
// same names, so the agent's own live in their namespace.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>

#include "notice_state.h"

namespace kvagent::notice {

class NotificationMessageDialog;

// The picture codes of a notice.
enum BalloonIconCode {
    kBalloonActive = 1000,
    kBalloonInactive = 1001,
    kBalloonPause = 1002,
    kBalloonAlert = 1003,
    kBalloonSync = 1004,
    kBalloonSyncB = 1005,
    kBalloonServer = 1006,
    kBalloonSchedule = 1007,
};

// The picture file of an icon code, relative to the working folder: the
// server picture for an unknown code with a bit in 0xF00, empty (no
// picture) for a code with none.
const char* BalloonIconFile(int iconCode);

// The title alone when the message is empty, else title "=" message.
wxString JoinNoticeText(const wxString& title, const wxString& message);

// Splits a joined text at its first "=": the title before it, and a line
// break followed by the rest as the message (a line break alone without one).
void SplitNoticeText(const wxString& text, wxString* title, wxString* message);

// A request to show one notice; `notices` tells whether one is on screen
// and outlives the notice's window.
class NotificationMessageBase : public wxEvtHandler {
public:
    NotificationMessageBase(NoticeState& notices, const wxString& title, const wxString& message,
                            wxWindow* parent, int flags);
    virtual bool Show(int timeoutSeconds) = 0;
    virtual bool Close() = 0;

protected:
    NoticeState& notices_;
    wxString title_;
    wxString message_;
    wxWindow* parent_;
    int flags_;
};

// Shows the request in a notice window of its own. The window outlives the
// request while it is on screen and destroys itself when it goes.
class GenericNotificationMessage : public NotificationMessageBase {
public:
    using NotificationMessageBase::NotificationMessageBase;
    ~GenericNotificationMessage() override;

    // A timeout of -1 means 10 s, 0 that the notice stays until clicked.
    bool Show(int timeoutSeconds) override;
    bool Close() override;

private:
    NotificationMessageDialog* window_ = nullptr;
};

class NotificationMessage : public GenericNotificationMessage {
public:
    using GenericNotificationMessage::GenericNotificationMessage;
};

}  // namespace kvagent::notice
