// The settings dialog (run-time class "configure"): backup server address,
// agent name, password and the disks to back up. The build reads the state
// database, asks the backup service for a fresh struct.toc (request 30006)
// and lists its disks with their usage bars.
#pragma once

#include <kvDiskProbe.h>
#include <kvStateDb.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <vector>

#include "dialog_database.h"
#include "settings_rules.h"
#include "usage_bar.h"

namespace kvagent {

class SettingsDialog : public wxDialog {
public:
    SettingsDialog();
    SettingsDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                   const wxPoint& position = wxDefaultPosition,
                   const wxSize& size = wxSize(420, 300),
                   long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    ~SettingsDialog() override;

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(420, 300),
                long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

    // A build that could not read the state database ends at once with 9090,
    // without showing the dialog, its database closed.
    int ShowModal() override;

    // What the build made, for the handlers and for tests.
    wxTextCtrl* ServerText() const { return serverText_; }
    wxTextCtrl* NameText() const { return nameText_; }
    wxTextCtrl* PasswordText() const { return passwordText_; }
    wxScrolledWindow* DiskPanel() const { return diskPanel_; }
    const std::vector<wxCheckBox*>& DiskChecks() const { return diskChecks_; }
    const std::vector<wxStaticText*>& DiskLabels() const { return diskLabels_; }
    const std::vector<SGauge*>& UsageBars() const { return usageBars_; }
    // The message row's text when the disk list could not be made.
    wxStaticText* MessageRow() const { return messageRow_; }
    bool DatabaseOpen() const { return database_.IsOpen(); }

private:
    void Clear();
    void CreateControls();
    void BuildLayout();
    void SetTexts();
    void SetInputLimits();
    void ReadCurrentValues();
    bool ReadTableOfContents();
    void ShowMessageRow();
    void BuildDiskList();
    void PresetStoredChoice();

    void OnCloseWindow(wxCloseEvent& event);
    void OnApplyClick(wxCommandEvent& event);
    void OnCancelClick(wxCommandEvent& event);
    // The product's services for Apply and Cancel (settings_rules.h).
    SettingsServices Services();
    // Closes the database and ends the dialog with the result.
    void End(int result);
    // Asks first when ask is set; on Yes (or without asking) throws away
    // struct.toc and the identity file, closes the database and ends with result.
    void ConfirmCancel(int result, bool ask);

    wxStaticText* introText_ = nullptr;
    wxStaticText* serverLabel_ = nullptr;
    wxTextCtrl* serverText_ = nullptr;
    wxTextCtrl* nameText_ = nullptr;
    wxTextCtrl* passwordText_ = nullptr;
    wxScrolledWindow* diskPanel_ = nullptr;
    wxBoxSizer* diskSizer_ = nullptr;
    wxButton* applyButton_ = nullptr;
    wxButton* cancelButton_ = nullptr;
    wxStaticText* messageRow_ = nullptr;
    std::vector<SGauge*> usageBars_;
    std::vector<wxBoxSizer*> diskRowSizers_;
    std::vector<wxCheckBox*> diskChecks_;
    std::vector<wxStaticText*> diskLabels_;
    std::unique_ptr<TocDataStruct> toc_;  // 450 KB: kept off the stack and out of the window
    DialogDatabase database_;
    DbStateRow stateRow_{};
    DbBsiRow bsiRow_{};
    DbCibRow cibRow_{};
    std::unique_ptr<DbConfigRow> configRow_;
    bool ended_ = false;  // once the dialog has ended, its handlers ignore events

    wxDECLARE_DYNAMIC_CLASS(SettingsDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
