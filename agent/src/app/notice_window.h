// The window of a balloon notice: borderless, on top, no taskbar button,
// placed at the work area's corner next to the taskbar; it hides when its
// time is up, holds while the pointer is on it and opens the main window
// when clicked.
#pragma once

#include <wx/frame.h>

#include <memory>

namespace kv::wxwin {
class MachineTimer;
}

namespace kvagent::notice {

struct NoticeState;

class NotificationMessageDialog : public wxFrame {
public:
    // `notices` is told when the window hides or closes; it outlives the
    // window.
    NotificationMessageDialog(NoticeState& notices, wxWindow* parent, const wxString& text,
                              int timeoutSeconds, int iconCode);
    ~NotificationMessageDialog() override;

    // Builds the contents from the joined text, places the window and starts
    // the hide timer (a timeout of 0 stops it: the notice stays).
    void SetNotice(wxWindow* parent, const wxString& text, int timeoutSeconds, int iconCode);

    // Whether the window destroys itself when it hides.
    void SetDeleteOnHide(bool deleteOnHide) { deleteOnHide_ = deleteOnHide; }
    bool HideTimerRunning() const;
    // The title and message as shown (for the driven build's reports).
    wxString TitleText() const;
    wxString MessageText() const;
    bool HasPicture() const { return picture_ != nullptr; }

private:
    void OnBalloonClose(wxCloseEvent& event);
    void OnBalloonTimeout();
    void OnBalloonClick(wxMouseEvent& event);
    void OnBalloonMotion(wxMouseEvent& event);
    void OnBalloonLeave(wxMouseEvent& event);
    void Place();

    NoticeState& notices_;
    int timeout_ = 0;
    bool deleteOnHide_ = false;
    std::unique_ptr<kv::wxwin::MachineTimer> hideTimer_;
    wxWindow* picture_ = nullptr;
    wxWindow* title_ = nullptr;
    wxWindow* message_ = nullptr;
};

}  // namespace kvagent::notice
