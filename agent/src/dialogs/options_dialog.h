// The options dialog (run-time class "options"): sync interval, performance
// throttle and compression, the hidden advanced controls (change-map save
// interval, backup mode) and the never-shown encryption box; and, when
// PPScheduleCfg exists, the schedule of the pre/post scripts. Apply stores
// the option row, the backup mode and the pre/post schedule.
#pragma once

#include <kvStateDb.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <memory>
#include <vector>

#include "dialog_database.h"
#include "options_rules.h"
#include "options_values.h"

namespace kvagent {

class OptionsDialog : public wxDialog {
public:
    OptionsDialog();
    OptionsDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                  const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                  long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    ~OptionsDialog() override;

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

    // A build that could not read the state database ends at once with 9090,
    // without showing the dialog, its database closed.
    int ShowModal() override;

    // Control+this letter on the sync-interval choice shows or hides the
    // advanced controls.
    static constexpr int kAdvancedKey = 'K';

    // What the build made, for the handlers and for tests.
    wxChoice* SyncIntervalChoice() const { return syncIntervalChoice_; }
    wxSlider* PerformanceSlider() const { return performanceSlider_; }
    wxRadioBox* CompressionRadio() const { return compressionRadio_; }
    wxStaticBox* MapSaveBox() const { return mapSaveBox_; }
    wxStaticText* MapSaveLabel() const { return mapSaveLabel_; }
    wxChoice* MapSaveChoice() const { return mapSaveChoice_; }
    wxStaticBox* EncryptionBox() const { return encryptionBox_; }
    wxCheckBox* EncryptionCheck() const { return encryptionCheck_; }
    wxRadioBox* BackupModeRadio() const { return backupModeRadio_; }
    wxStaticBox* PrePostBox() const { return prePostBox_; }
    wxCheckBox* PrePostEnableCheck() const { return prePostEnableCheck_; }
    // Hour, minutes, Daily, Weekly, weekday, Monthly, day.
    std::vector<wxWindow*> PrePostControls() const;
    PrePostSelections PrePostSelected() const;
    void SelectPrePost(const PrePostSelections& selections);
    bool WideGapShown() const { return wideSpacer_ != nullptr && wideSpacer_->IsShown(); }
    bool DatabaseOpen() const { return database_.IsOpen(); }

private:
    void Clear();
    void CreateControls();
    void BuildOptionColumn(wxBoxSizer* columns);
    void BuildPrePostColumn(wxBoxSizer* columns);
    void BuildButtonRow();
    void LoadStoredValues();
    void HideOptionalParts();
    void LoadPrePostSchedule();
    bool ReadPPScheduleCfg();
    void TogglePrePostColumn();
    void EnablePrePostControls(bool enable);
    void ToggleAdvancedOptions();
    OptionSelections Selected() const;
    void Select(const OptionSelections& selections);
    // The product's services for Apply and Enable (options_rules.h).
    OptionsServices Services() const;
    void End(int result);

    void OnClose(wxCloseEvent& event);
    void OnDefault(wxCommandEvent& event);
    void OnApply(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnOptionChanged(wxCommandEvent& event);
    void OnPrePostEnable(wxCommandEvent& event);
    void OnOptionsKeyDown(wxKeyEvent& event);

    wxBoxSizer* topSizer_ = nullptr;
    wxBoxSizer* leftColumn_ = nullptr;
    wxStaticBox* syncBox_ = nullptr;
    wxChoice* syncIntervalChoice_ = nullptr;
    wxSlider* performanceSlider_ = nullptr;
    wxRadioBox* compressionRadio_ = nullptr;
    wxStaticBox* mapSaveBox_ = nullptr;
    wxStaticText* mapSaveLabel_ = nullptr;
    wxChoice* mapSaveChoice_ = nullptr;
    wxStaticBox* encryptionBox_ = nullptr;
    wxCheckBox* encryptionCheck_ = nullptr;
    wxRadioBox* backupModeRadio_ = nullptr;
    wxStaticLine* prePostLine_ = nullptr;
    wxBoxSizer* prePostSizer_ = nullptr;
    wxStaticBox* prePostBox_ = nullptr;
    wxCheckBox* prePostEnableCheck_ = nullptr;
    wxChoice* prePostHourChoice_ = nullptr;
    wxChoice* prePostMinuteChoice_ = nullptr;
    wxRadioButton* dailyRadio_ = nullptr;
    wxRadioButton* weeklyRadio_ = nullptr;
    wxChoice* weekdayChoice_ = nullptr;
    wxRadioButton* monthlyRadio_ = nullptr;
    wxChoice* monthDayChoice_ = nullptr;
    wxBoxSizer* buttonRowSizer_ = nullptr;
    wxStaticText* narrowSpacer_ = nullptr;
    wxStaticText* wideSpacer_ = nullptr;

    DialogDatabase database_;
    std::unique_ptr<DbConfigRow> configRow_;
    std::vector<wxString> prePostTokens_;
    bool optionsChanged_ = false;
    bool ended_ = false;  // once the dialog has ended, its handlers ignore events

    wxDECLARE_DYNAMIC_CLASS(OptionsDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
