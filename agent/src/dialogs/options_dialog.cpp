/*
 * Builds and runs the options dialog. CreateControls lays out the option column, the pre/post
 * column and the button row, opens the state database, reads the stored config into the controls
 * and shows the pre/post column only when the schedule file exists. Rule functions such as
 * SelectionsFromStored, ApplyOptions and EnablePrePost turn stored values into selections and
 * back; this class moves values between those selections and the controls. database_, configRow_
 * and ended_ are shared by the handlers. The close, cancel and apply handlers end through End,
 * which closes the database and sets ended_, so later events of those kinds do nothing.
 */
#include "options_dialog.h"

#include <wx/button.h>
#include <wx/intl.h>

#include <algorithm>

#include "agent_log.h"
#include "dialog_box.h"
#include "dialog_results.h"
#include "dialog_setup.h"
#include "options_rules.h"
#include "pre_post_schedule_file.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(OptionsDialog, "options")

namespace {
// Ids of controls with no entry in the event table. Their values are only read or set directly.
constexpr int kEncryptionId = 10016;
constexpr int kPrePostHourId = 10013;
constexpr int kPrePostMinuteId = 10066;
constexpr int kDailyId = 10068;
constexpr int kWeeklyId = 10069;
constexpr int kWeekdayId = 10070;
constexpr int kMonthlyId = 10071;
constexpr int kMonthDayId = 10072;

// Shorthand for the border flags and the border width used throughout the layout.
constexpr int kAll = wxALL;
constexpr int kBorder = 5;

// Translates each item at run time, so the item lists can hold untranslated strings.
wxArrayString Translated(const std::vector<wxString>& items) {
    wxArrayString texts;
    for (const wxString& item : items) {
        texts.Add(wxGetTranslation(item));
    }
    return texts;
}

// The layout's width for a control, widened where the toolkit needs more
// room for its text (a longer translation, a wider font), so nothing is cut.
void WidenTo(wxWindow* control, int width) {
    // Example: a width of 155 with a best width of 190 gives 190, while a best width of 120 keeps
    // 155.
    control->SetMinSize(wxSize(std::max(width, control->GetBestSize().GetWidth()), -1));
}

// A static text with a minimum width; an empty one serves as a spacer of that width.
wxStaticText* FixedText(wxWindow* parent, const wxString& text, int width, long style = 0) {
    auto* label =
        new wxStaticText(parent, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize, style);
    WidenTo(label, width);
    return label;
}

// Example: LogStep("PPSCHEDULECFG_EXISTS") writes "AGENT: KV_OPTIONS - PPSCHEDULECFG_EXISTS".
void LogStep(const char* step) {
    WriteAgentLog(wxString("AGENT: KV_OPTIONS - ") + step);
}

}  // namespace

// Clear must come before Create, because CreateControls passes configRow_.get() to the config
// read.
OptionsDialog::OptionsDialog() {
    Clear();
}

OptionsDialog::OptionsDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                             const wxPoint& position, const wxSize& size, long style) {
    Clear();
    Create(parent, id, caption, position, size, style);
}

OptionsDialog::~OptionsDialog() = default;

void OptionsDialog::Clear() {
    // Replaces the config row with a fresh one.
    configRow_ = std::make_unique<DbConfigRow>();
}

bool OptionsDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                           const wxPoint& position, const wxSize& size, long style) {
    return CreateDialogWindow(
        *this, parent, id, caption, position, size, style, [this] { CreateControls(); }, "dialog");
}

int OptionsDialog::ShowModal() {
    // A dialog whose build could not read the database ends at once with 9090 and is never shown.
    return ShowModalUnlessBuildFailed(*this, database_, ended_);
}

void OptionsDialog::CreateControls() {
    WriteAgentLog("AGENT: KV_OPTIONS_START");
    topSizer_ = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer_);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    // The columns span the dialog: where the button row is wider than they
    // are (a longer translation), the option column takes the room, so its
    // groups start at the dialog's left margin as the button row does.
    topSizer_->Add(columns, 0, wxEXPAND | kAll, kBorder);
    BuildOptionColumn(columns);
    BuildPrePostColumn(columns);
    BuildButtonRow();

    // Key-down on the sync-interval choice goes to OnOptionsKeyDown, so a Control shortcut toggles
    // the advanced options. The choice was created with wxWANTS_CHARS so that it receives those
    // keys.
    syncIntervalChoice_->Connect(kOptionsSyncIntervalId, wxEVT_KEY_DOWN,
                                 wxKeyEventHandler(OptionsDialog::OnOptionsKeyDown), nullptr, this);
    // Puts the sync-interval choice just before the slider in the tab order.
    syncIntervalChoice_->MoveBeforeInTabOrder(performanceSlider_);
    SetTitle(ExpandTranslated("%P Agent: Options"));
    // The label is set here because it needs %P expanded.
    syncBox_->SetLabel(ExpandTranslated("Synchronize data to %P"));

    // On failure the controls keep their build defaults. The failed-build mark makes ShowModal end
    // with 9090.
    if (database_.Open("AGENT: KV_OPTIONS_OPEN_DB_ERR") != ZQSDB_SUCCESS) {
        return;
    }
    if (database_.Check(ZQSDB_getconfig(database_.Handle(), configRow_.get()),
                        "AGENT: KV_OPTIONS_GETCONFIG_FAILED") != ZQSDB_SUCCESS) {
        // Closed at once, since no handler will run for a dialog that is never shown.
        database_.Close();
        return;
    }
    LoadStoredValues();
    // Must run before LoadPrePostSchedule: TogglePrePostColumn shows the column only when its box
    // is hidden, and this step hides it.
    HideOptionalParts();
    if (DataFolderFileExists(kPrePostScheduleName)) {
        LoadPrePostSchedule();
    }
    // Starts false whatever the loading did; later selection events set it again.
    optionsChanged_ = false;
}

void OptionsDialog::BuildOptionColumn(wxBoxSizer* columns) {
    leftColumn_ = new wxBoxSizer(wxVERTICAL);
    // Each group of the column stretches to its width: one left edge and
    // one right edge for all of them, whatever the widths of their texts.
    const int kStretched = wxEXPAND | kAll;
    // Proportion 1 gives the option column any extra width of the dialog.
    columns->Add(leftColumn_, 1, wxEXPAND | kAll, kBorder);

    syncBox_ = new wxStaticBox(this, wxID_ANY, wxEmptyString);
    auto* syncSizer = new wxStaticBoxSizer(syncBox_, wxHORIZONTAL);
    leftColumn_->Add(syncSizer, 0, kStretched, kBorder);
    syncSizer->Add(FixedText(this, _("Synchronize every (min):"), 155), 0,
                   wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    syncIntervalChoice_ =
        new wxChoice(this, kOptionsSyncIntervalId, wxDefaultPosition, wxDefaultSize,
                     Translated(SyncIntervalItems()), wxWANTS_CHARS);
    WidenTo(syncIntervalChoice_, 90);
    // Index 2 is shown until the stored values replace it.
    syncIntervalChoice_->SetSelection(2);
    syncSizer->Add(syncIntervalChoice_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    auto* performanceSizer =
        new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Performance")), wxHORIZONTAL);
    leftColumn_->Add(performanceSizer, 0, kStretched, kBorder);
    auto* sliderColumn = new wxBoxSizer(wxVERTICAL);
    performanceSizer->Add(sliderColumn, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    auto* ticks = new wxBoxSizer(wxHORIZONTAL);
    sliderColumn->Add(ticks, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, kBorder);
    for (const char* tick : {"-4", "-3", "-2", "-1", "0"}) {
        ticks->Add(FixedText(this, wxGetTranslation(tick), 40, wxALIGN_CENTRE), 0,
                   wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    }
    // A value of 4 in a range of 0 to 4 sits under the tick "0", and a value of 0 sits under "-4".
    performanceSlider_ = new wxSlider(this, kOptionsPerformanceId, 4, 0, 4, wxDefaultPosition,
                                      wxSize(220, -1), wxSL_HORIZONTAL);
    sliderColumn->Add(performanceSlider_, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, kBorder);
    auto* ends = new wxBoxSizer(wxHORIZONTAL);
    sliderColumn->Add(ends, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
    ends->Add(new wxStaticText(this, wxID_STATIC, _("Less Resources")), 0,
              wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    // A fixed 105-pixel gap that pushes "Normal" toward the slider's right end.
    ends->Add(105, 5, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    ends->Add(new wxStaticText(this, wxID_STATIC, _("Normal"), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_RIGHT),
              0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    const wxString compressionItems[] = {_("Low"), _("Medium"), _("High")};
    compressionRadio_ =
        new wxRadioBox(this, kOptionsCompressionId, _("Compression"), wxDefaultPosition,
                       wxSize(275, -1), 3, compressionItems, 1, wxRA_SPECIFY_ROWS);
    compressionRadio_->SetSelection(1);
    leftColumn_->Add(compressionRadio_, 0, kStretched, kBorder);

    mapSaveBox_ = new wxStaticBox(this, wxID_ANY, _("MAP Save Interval (Advance Option)"));
    auto* mapSaveSizer = new wxStaticBoxSizer(mapSaveBox_, wxHORIZONTAL);
    leftColumn_->Add(mapSaveSizer, 0, kStretched, kBorder);
    mapSaveLabel_ = FixedText(this, _("Save MAP every (sec):"), 155);
    mapSaveSizer->Add(mapSaveLabel_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    mapSaveChoice_ = new wxChoice(this, kOptionsMapSaveId, wxDefaultPosition, wxDefaultSize,
                                  Translated(MapSaveItems()), 0);
    WidenTo(mapSaveChoice_, 90);
    mapSaveChoice_->SetSelection(1);
    mapSaveSizer->Add(mapSaveChoice_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    encryptionBox_ = new wxStaticBox(this, wxID_ANY, _("Encryption"));
    // The encryption group is hidden and disabled here and never shown by this class. Its check
    // value is still read by Selected and set by Select.
    encryptionBox_->Hide();
    encryptionBox_->Disable();
    auto* encryptionSizer = new wxStaticBoxSizer(encryptionBox_, wxHORIZONTAL);
    leftColumn_->Add(encryptionSizer, 0, kStretched, kBorder);
    encryptionCheck_ = new wxCheckBox(this, kEncryptionId, _("Enable Encryption"),
                                      wxDefaultPosition, wxSize(255, -1));
    encryptionCheck_->Hide();
    encryptionCheck_->Disable();
    encryptionSizer->Add(encryptionCheck_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    const wxString modeItems[] = {_("Default"), _("Enhance"), _("Detail")};
    backupModeRadio_ =
        new wxRadioBox(this, kOptionsBackupModeId, _("Backup Mode"), wxDefaultPosition,
                       wxSize(275, -1), 3, modeItems, 1, wxRA_SPECIFY_ROWS);
    leftColumn_->Add(backupModeRadio_, 0, kStretched, kBorder);
}

void OptionsDialog::BuildPrePostColumn(wxBoxSizer* columns) {
    prePostLine_ =
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL);
    // Vertical line between the columns; it is hidden and shown together with the pre/post column.
    columns->Add(prePostLine_, 0, wxEXPAND | kAll, kBorder);
    prePostSizer_ = new wxBoxSizer(wxVERTICAL);
    columns->Add(prePostSizer_, 0, wxEXPAND | kAll, kBorder);

    prePostBox_ = new wxStaticBox(this, wxID_ANY, _("Pre/Post Function"));
    auto* box = new wxStaticBoxSizer(prePostBox_, wxVERTICAL);
    prePostSizer_->Add(box, 0, wxALIGN_CENTER_HORIZONTAL | kAll, kBorder);
    prePostEnableCheck_ = new wxCheckBox(this, kOptionsPrePostEnableId, _("Enable"));
    box->Add(prePostEnableCheck_, 0, wxEXPAND | kAll, kBorder);
    box->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | kAll, kBorder);
    box->Add(
        new wxStaticText(this, wxID_STATIC, _("Run script on first data synchronization after:")),
        0, wxEXPAND | kAll, kBorder);

    auto* timeRow = new wxBoxSizer(wxHORIZONTAL);
    box->Add(timeRow, 0, wxEXPAND | kAll, kBorder);
    prePostHourChoice_ = new wxChoice(this, kPrePostHourId, wxDefaultPosition, wxDefaultSize,
                                      Translated(HourItems()));
    prePostMinuteChoice_ = new wxChoice(this, kPrePostMinuteId, wxDefaultPosition, wxDefaultSize,
                                        Translated(MinuteItems()));
    timeRow->Add(prePostHourChoice_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    timeRow->Add(prePostMinuteChoice_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    timeRow->Add(new wxStaticText(this, wxID_STATIC, _("(hh:mm)")), 0,
                 wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    box->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
             0, wxEXPAND | kAll, 10);
    box->Add(new wxStaticText(this, wxID_STATIC, _("Schedule:")), 0, wxEXPAND | kAll, kBorder);
    // wxRB_GROUP starts the group of the daily, weekly and monthly radio buttons.
    dailyRadio_ = new wxRadioButton(this, kDailyId, _("Daily (Everyday)"), wxDefaultPosition,
                                    wxDefaultSize, wxRB_GROUP);
    box->Add(dailyRadio_, 0, wxEXPAND | kAll, 10);

    auto* weeklyRow = new wxBoxSizer(wxHORIZONTAL);
    box->Add(weeklyRow, 0, wxEXPAND | kAll, kBorder);
    weeklyRadio_ = new wxRadioButton(this, kWeeklyId, _("Weekly"));
    weeklyRow->Add(weeklyRadio_, 0, wxEXPAND | kAll, kBorder);
    weekdayChoice_ = new wxChoice(this, kWeekdayId, wxDefaultPosition, wxDefaultSize,
                                  Translated(WeekdayItems()));
    WidenTo(weekdayChoice_, 60);
    weeklyRow->Add(weekdayChoice_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    auto* monthlyRow = new wxBoxSizer(wxHORIZONTAL);
    box->Add(monthlyRow, 0, wxEXPAND | kAll, kBorder);
    monthlyRadio_ = new wxRadioButton(this, kMonthlyId, _("Monthly"));
    monthlyRow->Add(monthlyRadio_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    monthDayChoice_ = new wxChoice(this, kMonthDayId, wxDefaultPosition, wxDefaultSize,
                                   Translated(MonthDayItems()));
    WidenTo(monthDayChoice_, 60);
    monthlyRow->Add(monthDayChoice_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);

    // Default selections, disabled until the schedule file or the Enable box turns them on.
    SelectPrePost(PrePostSelections{});
    EnablePrePostControls(false);
}

void OptionsDialog::BuildButtonRow() {
    topSizer_->Add(
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
        wxEXPAND | kAll, kBorder);
    buttonRowSizer_ = new wxBoxSizer(wxHORIZONTAL);
    topSizer_->Add(buttonRowSizer_, 0, wxALIGN_CENTER_HORIZONTAL | kAll, kBorder);
    buttonRowSizer_->Add(new wxButton(this, kOptionsDefaultId, _("Default")), 0,
                         wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    // Button-row spacers: the 30-pixel one shows while the pre/post column is hidden, and the
    // 300-pixel one while it is shown.
    narrowSpacer_ = FixedText(this, wxEmptyString, 30);
    buttonRowSizer_->Add(narrowSpacer_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    wideSpacer_ = FixedText(this, wxEmptyString, 300);
    buttonRowSizer_->Add(wideSpacer_, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
    auto* buttons = new wxStdDialogButtonSizer;
    // Apply and Cancel use the standard OK and Cancel ids, which the event table routes to OnApply
    // and OnCancel.
    buttons->AddButton(new wxButton(this, wxID_OK, _("&Apply")));
    buttons->AddButton(new wxButton(this, wxID_CANCEL, _("&Cancel")));
    buttons->Realize();
    buttonRowSizer_->Add(buttons, 0, wxALIGN_CENTER_VERTICAL | kAll, kBorder);
}

void OptionsDialog::LoadStoredValues() {
    WideBuffer vssMode = {};
    // A missing VSS mode value is passed on as nullptr, so SelectionsFromStored gets no value at
    // all rather than an empty one.
    const bool present = ZQSDB_getprivate(database_.Handle(), ZQSDB_TABLE_WINSERV,
                                          KVW_BSI_DBG_VSSMODE, vssMode) == ZQSDB_SUCCESS;
    Select(SelectionsFromStored(*configRow_, present ? vssMode : nullptr));
}

void OptionsDialog::HideOptionalParts() {
    // The advanced controls start hidden; the keyboard shortcut toggles them.
    mapSaveBox_->Hide();
    mapSaveLabel_->Hide();
    mapSaveChoice_->Hide();
    backupModeRadio_->Hide();
    prePostLine_->Hide();
    // Hides the pre/post column's sizer and every window in it.
    topSizer_->Hide(prePostSizer_, true);
    leftColumn_->Layout();
    topSizer_->Layout();
    narrowSpacer_->Show();
    wideSpacer_->Hide();
}

void OptionsDialog::LoadPrePostSchedule() {
    LogStep("PPSCHEDULECFG_EXISTS");
    LogStep("SHOW_PREPOST_FUNCTION");
    // Shows the column, which HideOptionalParts hid just before.
    TogglePrePostColumn();
    // Ticked before the file is read, so each failure path below only has to untick and disable.
    prePostEnableCheck_->SetValue(true);
    EnablePrePostControls(true);
    if (!ReadPPScheduleCfg()) {
        LogStep("PPSCHEDULECFG_INVALID");
        prePostEnableCheck_->SetValue(false);
        EnablePrePostControls(false);
        return;
    }
    // Built from the file's tokens together with the controls' current selections.
    SelectPrePost(SelectionsFromFields(prePostTokens_, PrePostSelected()));
    // A valid file whose scripts are missing leaves the column shown but unticked and disabled,
    // and shows the warning box.
    if (!PrePostScriptsPresent()) {
        LogStep("PPFUNCTION_SCRIPT_MISSING");
        prePostEnableCheck_->SetValue(false);
        EnablePrePostControls(false);
        ShowDialogBox(PrePostScriptsMissingBox());
    }
}

bool OptionsDialog::ReadPPScheduleCfg() {
    // Cleared first, so a failed read leaves no tokens from an earlier call.
    prePostTokens_.clear();
    const auto lines = ReadDataFolderLines(kPrePostScheduleName);
    if (!lines) {
        LogStep("PPSCHEDULECFG_OPEN_ERROR");
        return false;
    }
    if (lines->empty()) {
        LogStep("PPSCHEDULECFG_INVALID");
        return false;
    }
    // Only the file's first line is used; later lines are ignored.
    prePostTokens_ = SplitPrePostLine(lines->front());
    if (!PrePostFieldsValid(prePostTokens_)) {
        LogStep("PPSCHEDULECFG_INVALID");
        return false;
    }
    return true;
}

void OptionsDialog::TogglePrePostColumn() {
    // Decided by the box's visibility, so a second call hides the column again.
    const bool show = !prePostBox_->IsShown();
    prePostLine_->Show(show);
    topSizer_->Show(prePostSizer_, show, true);
    narrowSpacer_->Show(!show);
    wideSpacer_->Show(show);
    Refresh();
    leftColumn_->Layout();
    topSizer_->Layout();
    buttonRowSizer_->Layout();
    // Fit resizes the dialog to the new content, then the final Layout places the controls in the
    // new size.
    topSizer_->Fit(this);
    topSizer_->Layout();
}

std::vector<wxWindow*> OptionsDialog::PrePostControls() const {
    // These are enabled and disabled together; the Enable check box is not among them.
    return {prePostHourChoice_, prePostMinuteChoice_, dailyRadio_,    weeklyRadio_,
            weekdayChoice_,     monthlyRadio_,        monthDayChoice_};
}

void OptionsDialog::EnablePrePostControls(bool enable) {
    for (wxWindow* control : PrePostControls()) {
        control->Enable(enable);
    }
}

PrePostSelections OptionsDialog::PrePostSelected() const {
    PrePostSelections selections;
    selections.hour = prePostHourChoice_->GetSelection();
    selections.minute = prePostMinuteChoice_->GetSelection();
    // Weekly is tested before Monthly, and any other state, including no button checked, reads as
    // Daily.
    selections.period = weeklyRadio_->GetValue()    ? PrePostPeriod::Weekly
                        : monthlyRadio_->GetValue() ? PrePostPeriod::Monthly
                                                    : PrePostPeriod::Daily;
    selections.weekday = weekdayChoice_->GetSelection();
    selections.monthDay = monthDayChoice_->GetSelection();
    return selections;
}

void OptionsDialog::SelectPrePost(const PrePostSelections& selections) {
    prePostHourChoice_->SetSelection(selections.hour);
    prePostMinuteChoice_->SetSelection(selections.minute);
    // Sets exactly one of the three period buttons.
    dailyRadio_->SetValue(selections.period == PrePostPeriod::Daily);
    weeklyRadio_->SetValue(selections.period == PrePostPeriod::Weekly);
    monthlyRadio_->SetValue(selections.period == PrePostPeriod::Monthly);
    weekdayChoice_->SetSelection(selections.weekday);
    monthDayChoice_->SetSelection(selections.monthDay);
}

// Reads the hidden encryption, map-save and backup-mode controls too, so their loaded or default
// values are still applied.
OptionSelections OptionsDialog::Selected() const {
    OptionSelections selections;
    selections.syncInterval = syncIntervalChoice_->GetSelection();
    selections.performance = performanceSlider_->GetValue();
    selections.compression = compressionRadio_->GetSelection();
    selections.encryption = encryptionCheck_->GetValue();
    selections.mapSave = mapSaveChoice_->GetSelection();
    selections.backupMode = backupModeRadio_->GetSelection();
    return selections;
}

void OptionsDialog::Select(const OptionSelections& selections) {
    syncIntervalChoice_->SetSelection(selections.syncInterval);
    performanceSlider_->SetValue(selections.performance);
    compressionRadio_->SetSelection(selections.compression);
    encryptionCheck_->SetValue(selections.encryption);
    mapSaveChoice_->SetSelection(selections.mapSave);
    backupModeRadio_->SetSelection(selections.backupMode);
}

void OptionsDialog::ToggleAdvancedOptions() {
    // Decided by the map-save box's visibility, so each shortcut press flips the state.
    const bool show = !mapSaveBox_->IsShown();
    mapSaveBox_->Show(show);
    mapSaveLabel_->Show(show);
    mapSaveChoice_->Show(show);
    backupModeRadio_->Show(show);
    topSizer_->Fit(this);
    topSizer_->Layout();
}

// Closes the database and sets ended_ before EndModal, so a later close or cancel event finds the
// dialog already ended.
void OptionsDialog::End(int result) {
    database_.Close();
    ended_ = true;
    EndModal(result);
}

void OptionsDialog::OnClose(wxCloseEvent& /*event*/) {
    if (ended_) {
        return;
    }
    WriteAgentLog("AGENT: KV_OPTIONS_CLOSE");
    // The result is the dialog's own window id.
    End(GetId());
}

void OptionsDialog::OnCancel(wxCommandEvent& /*event*/) {
    if (ended_) {
        return;
    }
    WriteAgentLog("AGENT: KV_OPTIONS_CANCEL");
    End(wxID_CANCEL);
}

void OptionsDialog::OnDefault(wxCommandEvent& /*event*/) {
    // Resets only the option column's controls; the pre/post selections stay as they are.
    Select(DefaultSelections());
    WriteAgentLog("AGENT: KV_OPTIONS_DEFAULT");
}

void OptionsDialog::OnOptionChanged(wxCommandEvent& /*event*/) {
    // Set by user changes to the option controls in the event table. The encryption check box has
    // no entry there.
    optionsChanged_ = true;
}

void OptionsDialog::OnPrePostEnable(wxCommandEvent& /*event*/) {
    // EnablePrePost decides from the box's new state whether it stays ticked. If it does not, the
    // box is unticked again, the controls stay disabled and any box it returns is shown.
    const PrePostEnableOutcome outcome = EnablePrePost(prePostEnableCheck_->GetValue(), Services());
    prePostEnableCheck_->SetValue(outcome.enabled);
    EnablePrePostControls(outcome.enabled);
    if (outcome.box) {
        ShowDialogBox(*outcome.box);
    }
}

void OptionsDialog::OnOptionsKeyDown(wxKeyEvent& event) {
    // Requires Control alone; with Shift or another modifier also held, the key is passed on.
    const bool controlOnly = event.GetModifiers() == wxMOD_CONTROL;
    const int code = event.GetKeyCode();
    // Matches the key code and the code 32 higher ('a' minus 'A'), so both letter cases count.
    if (controlOnly && (code == kAdvancedKey || code == kAdvancedKey + ('a' - 'A'))) {
        ToggleAdvancedOptions();
        return;
    }
    // Other keys go on to the choice's normal handling.
    event.Skip();
}

// Bundles the database handle and the log, script and schedule-file callbacks, so the rule
// functions run without reaching into the dialog.
OptionsServices OptionsDialog::Services() const {
    OptionsServices services;
    services.database = database_.Handle();
    services.log = [](const wxString& line) { WriteAgentLog(line); };
    services.scriptsPresent = [] { return PrePostScriptsPresent(); };
    services.replaceSchedule = [](const wxString& line) { return ReplacePrePostSchedule(line); };
    services.removeSchedule = [] { RemovePrePostSchedule(); };
    return services;
}

void OptionsDialog::OnApply(wxCommandEvent& /*event*/) {
    if (ended_) {
        return;
    }
    OptionsFields fields;
    fields.options = Selected();
    fields.optionsChanged = optionsChanged_;
    fields.prePostEnabled = prePostEnableCheck_->GetValue();
    fields.prePost = PrePostSelected();
    // ApplyOptions both saves the values and chooses the result to end with, for example 9091 when
    // only pre/post settings changed.
    End(ApplyOptions(fields, *configRow_, Services()));
}

// clang-format off
wxBEGIN_EVENT_TABLE(OptionsDialog, wxDialog)
    EVT_CLOSE(OptionsDialog::OnClose)
    EVT_BUTTON(kOptionsDefaultId, OptionsDialog::OnDefault)
    EVT_BUTTON(wxID_OK, OptionsDialog::OnApply)
    EVT_BUTTON(wxID_CANCEL, OptionsDialog::OnCancel)
    EVT_CHOICE(kOptionsSyncIntervalId, OptionsDialog::OnOptionChanged)
    EVT_SLIDER(kOptionsPerformanceId, OptionsDialog::OnOptionChanged)
    EVT_RADIOBOX(kOptionsCompressionId, OptionsDialog::OnOptionChanged)
    EVT_CHOICE(kOptionsMapSaveId, OptionsDialog::OnOptionChanged)
    EVT_RADIOBOX(kOptionsBackupModeId, OptionsDialog::OnOptionChanged)
    EVT_CHECKBOX(kOptionsPrePostEnableId, OptionsDialog::OnPrePostEnable)
wxEND_EVENT_TABLE()
// clang-format on

}  // namespace kvagent
