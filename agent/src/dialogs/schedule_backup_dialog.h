// The schedule backup dialog (run-time class "ScheduleBackup"): a start date
// from today to ten days later, a start time on the hour or the half hour and
// the backup type. OK refuses a start that is not later than the machine's
// current local minute, else writes ScheduleCfg and ends with 5100; Cancel
// ends with 5101 and the close box with 10048. A refused or failed OK keeps
// the dialog open.
#pragma once

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/radiobox.h>
#include <wx/stattext.h>

#include "schedule_moment.h"

namespace kvagent {

class ScheduleBackupDialog : public wxDialog {
public:
    ScheduleBackupDialog();
    ScheduleBackupDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                         const wxPoint& position = wxDefaultPosition,
                         const wxSize& size = wxDefaultSize,
                         long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);

    wxChoice* DateChoice() const { return dateChoice_; }
    wxChoice* HourChoice() const { return hourChoice_; }
    wxChoice* MinuteChoice() const { return minuteChoice_; }
    wxRadioBox* BackupTypeBox() const { return backupTypeBox_; }
    wxStaticText* DateLabel() const { return dateLabel_; }

private:
    void CreateControls();
    // Works out the chosen start from the choices and the current local
    // time, and shows its date. The start stays as computed until the next
    // change of a choice, so a dialog left open across midnight keeps it.
    void UpdateScheduleTime();
    void OnScheduleChoice(wxCommandEvent& event);
    void OnOkClick(wxCommandEvent& event);
    void OnCancelClick(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void ShowInformation(const wxString& text);

    wxChoice* dateChoice_ = nullptr;
    wxStaticText* dateLabel_ = nullptr;
    wxChoice* hourChoice_ = nullptr;
    wxChoice* minuteChoice_ = nullptr;
    wxRadioBox* backupTypeBox_ = nullptr;
    ScheduleMoment scheduledAt_;

    wxDECLARE_DYNAMIC_CLASS(ScheduleBackupDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
