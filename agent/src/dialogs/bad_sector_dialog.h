// The bad-sector warning (run-time class "BadSectorWarning"): tells the user
// that possible bad sectors were met during a backup, advises a surface scan
// and closes itself after a visible countdown of 30 seconds on the machine
// clock. OK ends it with 5100; the close box and the end of the countdown
// with 10017, its own id. It writes nothing.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>

#include <memory>

namespace kv::wxwin {
class MachineTimer;
}

namespace kvagent {

class BadSectorDialog : public wxDialog {
public:
    BadSectorDialog();
    BadSectorDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                    const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                    long style = wxCAPTION | wxTAB_TRAVERSAL | wxCLOSE_BOX | wxSYSTEM_MENU);
    ~BadSectorDialog() override;

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxCAPTION | wxTAB_TRAVERSAL | wxCLOSE_BOX | wxSYSTEM_MENU);

    wxStaticText* MessageText() const { return messageText_; }
    wxStaticText* CountdownText() const { return countdownText_; }
    bool CountdownRunning() const;

    // One second of the countdown, as the timer runs it: the line counts
    // down, and the tick after the one that showed 1 ends the dialog.
    void CountdownTick();

private:
    void CreateControls();
    void OnOkClick(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    wxStaticText* messageText_ = nullptr;
    wxStaticText* countdownText_ = nullptr;
    int secondsLeft_ = 0;
    std::unique_ptr<kv::wxwin::MachineTimer> countdownTimer_;

    wxDECLARE_DYNAMIC_CLASS(BadSectorDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
