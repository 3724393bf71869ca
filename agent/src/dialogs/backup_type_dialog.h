// The backup-type dialog (run-time class "backUp"): a one-time backup now,
// a backup with continuous protection now, or a scheduled one; or Cancel.
// It starts nothing and touches no file: its result is the id of the button
// that ended it (10007, its own id, for the close box).
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>

namespace kvagent {

class BackupTypeDialog : public wxDialog {
public:
    BackupTypeDialog();
    BackupTypeDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                     const wxPoint& position = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize,
                     long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

    wxStaticText* OneTimeDescription() const { return oneTimeDescription_; }
    wxStaticText* ProtectionDescription() const { return protectionDescription_; }
    wxStaticText* ScheduleDescription() const { return scheduleDescription_; }

private:
    void CreateControls();
    void OnCloseWindow(wxCloseEvent& event);
    void OnChoice(wxCommandEvent& event);

    wxStaticText* oneTimeDescription_ = nullptr;
    wxStaticText* protectionDescription_ = nullptr;
    wxStaticText* scheduleDescription_ = nullptr;

    wxDECLARE_DYNAMIC_CLASS(BackupTypeDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
