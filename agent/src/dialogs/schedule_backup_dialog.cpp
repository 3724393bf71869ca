/*
 * Builds the schedule backup dialog, keeps the chosen start in step with the date, hour and minute
 * choices, and on OK checks and saves it. CreateControls ends by calling UpdateScheduleTime, so
 * scheduledAt_ and the date label are filled before the dialog is shown. Each choice event
 * recomputes scheduledAt_ from the current local date. OK compares the start with the current
 * minute, hands ScheduleFileLine's text to SaveScheduleFile, and ends the modal loop only when the
 * file is saved. Cancel and the close box log the same cancel message but end with different
 * codes.
 */
#include "schedule_backup_dialog.h"

#include <win32/time.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include <iterator>
#include <wxwin/message_box.h>

#include "agent_log.h"
#include "dialog_results.h"
#include "dialog_setup.h"
#include "picture_store.h"
#include "schedule_file_writer.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(ScheduleBackupDialog, "ScheduleBackup")

// clang-format off
wxBEGIN_EVENT_TABLE(ScheduleBackupDialog, wxDialog)
    EVT_CLOSE(ScheduleBackupDialog::OnCloseWindow)
    EVT_CHOICE(kScheduleDateChoiceId, ScheduleBackupDialog::OnScheduleChoice)
    EVT_CHOICE(kScheduleHourChoiceId, ScheduleBackupDialog::OnScheduleChoice)
    EVT_CHOICE(kScheduleMinuteChoiceId, ScheduleBackupDialog::OnScheduleChoice)
    EVT_BUTTON(kScheduleOkId, ScheduleBackupDialog::OnOkClick)
    EVT_BUTTON(kScheduleCancelId, ScheduleBackupDialog::OnCancelClick)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace {
    // Reads local wall-clock time, not UTC, so both the chosen start and the check in OnOkClick
    // use the machine's time zone.
    SYSTEMTIME LocalNow() {
        SYSTEMTIME now = {};
        GetLocalTime(&now);
        return now;
    }

}  // namespace

ScheduleBackupDialog::ScheduleBackupDialog() = default;

// The default constructor leaves the window uncreated for creation by name; this one calls Create
// at once.
ScheduleBackupDialog::ScheduleBackupDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                                           const wxPoint& position, const wxSize& size,
                                           long style) {
    Create(parent, id, caption, position, size, style);
}

bool ScheduleBackupDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                                  const wxPoint& position, const wxSize& size, long style) {
    return CreateDialogWindow(*this, parent, id, caption, position, size, style,
                              [this] { CreateControls(); });
}

void ScheduleBackupDialog::CreateControls() {
    // Logged each time the controls are built, which happens once per created dialog.
    WriteAgentLog("AGENT: KV_SCHEDULE_START");
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer);

    auto* banner = new wxBoxSizer(wxHORIZONTAL);
    topSizer->Add(banner, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    banner->Add(new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource("icon/backupSchedule.png"),
                                   wxDefaultPosition, wxSize(64, 64), 0),
                0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    banner->Add(new wxStaticText(this, wxID_STATIC,
                                 _("Schedule One Time Backup or Protection Backup to start at a "
                                   "later date and time")),
                0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    topSizer->Add(
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
        wxGROW | wxALL, 5);

    auto* group = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Schedule")), wxVERTICAL);
    topSizer->Add(group, 0, wxGROW | wxALL, 5);

    auto* dateRow = new wxBoxSizer(wxHORIZONTAL);
    group->Add(dateRow, 0, wxGROW | wxALL, 5);
    dateRow->Add(new wxStaticText(this, wxID_STATIC, _("Start Date:")), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Item n is n days after today.
    const wxString days[] = {_("Today"),        _("1 Day Later"),  _("2 Days Later"),
                             _("3 Days Later"), _("4 Days Later"), _("5 Days Later"),
                             _("6 Days Later"), _("7 Days Later"), _("8 Days Later"),
                             _("9 Days Later"), _("10 Days Later")};
    // UpdateScheduleTime uses the selected index directly as the number of days to add, so the
    // items must stay in order from Today to 10 Days Later.
    dateChoice_ = new wxChoice(this, kScheduleDateChoiceId, wxDefaultPosition, wxDefaultSize,
                               static_cast<int>(std::size(days)), days);
    // Selecting by the same translated text picks index 0, meaning zero days added.
    dateChoice_->SetStringSelection(_("Today"));
    dateRow->Add(dateChoice_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    dateRow->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Starts empty; the UpdateScheduleTime call at the end of CreateControls fills it with the
    // chosen date.
    dateLabel_ = new wxStaticText(this, wxID_STATIC, wxEmptyString);
    dateRow->Add(dateLabel_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* timeRow = new wxBoxSizer(wxHORIZONTAL);
    group->Add(timeRow, 0, wxGROW | wxALL, 5);
    timeRow->Add(new wxStaticText(this, wxID_STATIC, _("Start Time:")), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 5);
    wxArrayString hours;
    // Items run "00" to "23", so a selection index equals the hour passed to ChosenStart.
    for (int hour = 0; hour < 24; ++hour) {
        hours.Add(wxString::Format("%02d", hour));
    }
    hourChoice_ =
        new wxChoice(this, kScheduleHourChoiceId, wxDefaultPosition, wxDefaultSize, hours);
    hourChoice_->SetSelection(0);
    timeRow->Add(hourChoice_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Only the two half-hour items exist; UpdateScheduleTime maps index 0 to minute 0 and any
    // other index to 30.
    wxArrayString minutes;
    minutes.Add(":00");
    minutes.Add(":30");
    minuteChoice_ =
        new wxChoice(this, kScheduleMinuteChoiceId, wxDefaultPosition, wxDefaultSize, minutes);
    minuteChoice_->SetSelection(0);
    timeRow->Add(minuteChoice_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    timeRow->Add(new wxStaticText(this, wxID_STATIC, _("(hh:mm)")), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 5);

    const wxString types[] = {_("&One Time Backup"), _("&Continuous Protection Backup")};
    // Index 0 becomes the token "OTB" in OnOkClick, and any other index becomes "CPB".
    backupTypeBox_ = new wxRadioBox(this, kScheduleTypeBoxId, _("Backup Type"), wxDefaultPosition,
                                    wxDefaultSize, 2, types, 1, wxRA_SPECIFY_ROWS);
    backupTypeBox_->SetSelection(0);
    topSizer->Add(backupTypeBox_, 0, wxGROW | wxALL, 5);

    topSizer->Add(
        new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
        wxGROW | wxALL, 5);
    auto* buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, kScheduleOkId, _("&OK")));
    buttons->AddButton(new wxButton(this, kScheduleCancelId, _("&Cancel")));
    buttons->Realize();
    topSizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);

    // Computes the first start before the dialog is shown, so OnOkClick never reads an unset
    // scheduledAt_.
    UpdateScheduleTime();
}

void ScheduleBackupDialog::UpdateScheduleTime() {
    // For example, on the 30th of a 31-day month, date index 2, hour index 7 and minute index 1
    // give the 1st of the next month at 07:30; AddDays inside ChosenStart does the month step.
    const int minute = minuteChoice_->GetSelection() == 0 ? 0 : 30;
    scheduledAt_ =
        ChosenStart(LocalNow(), dateChoice_->GetSelection(), hourChoice_->GetSelection(), minute);
    dateLabel_->SetLabel(ScheduleDateText(scheduledAt_));
    // Lays out again because the label's width changes with the date text.
    Layout();
}

void ScheduleBackupDialog::OnScheduleChoice(wxCommandEvent& /*event*/) {
    UpdateScheduleTime();
}

void ScheduleBackupDialog::ShowInformation(const wxString& text) {
    kv::wxwin::MessageBox(text, ExpandTranslated("%P Agent: Information"), wxICON_INFORMATION);
}

void ScheduleBackupDialog::OnOkClick(wxCommandEvent& /*event*/) {
    const wxString scheduleText = ScheduleDateTimeText(scheduledAt_);
    const char* type = backupTypeBox_->GetSelection() == 0 ? "OTB" : "CPB";
    // Seconds are dropped. At 07:29:59 the current minute is 07:29 and a 07:30 start passes, while
    // at 07:30:05 the same start is refused.
    const ScheduleMoment currentMinute = MinuteOf(LocalNow());

    // The runner takes a start at the current minute as passed, so only a
    // later one can ever run.
    if (!StartsAfter(scheduledAt_, currentMinute)) {
        WriteAgentLog("AGENT: SCHEDULE_INVALID DATE_TIME_EARLIER");
        // Both moments are shown in the same text form, and returning here keeps the dialog open
        // for another choice.
        ShowInformation(ExpandTranslated("Invalid schedule date and time.") + "\n\n" +
                        _("Schedule Date Time - ") + scheduleText + "\n\n" +
                        _("Current Date Time - ") + ScheduleDateTimeText(currentMinute));
        return;
    }
    WriteAgentLog("AGENT: SCHEDULE_VALID DATE_TIME");
    WriteAgentLog("AGENT: SCHEDULE - " + scheduleText);
    WriteAgentLog(wxString("AGENT: SCHEDULE - ") + type);

    const std::string line = ScheduleFileLine(scheduledAt_, type);
    switch (SaveScheduleFile(line)) {
        case ScheduleSave::Saved:
            // Logs the line without its last two characters.
            WriteAgentLog("AGENT: SCHEDULE_CFG - " + wxString(line.substr(0, line.size() - 2)));
            WriteAgentLog("AGENT: SCHEDULE_CFG_SAVED");
            ShowInformation(_("Backup schedule saved."));
            // Ends with kScheduleOkId only once the file is saved. Both failure cases fall through
            // to the same message and leave the dialog open.
            EndModal(kScheduleOkId);
            return;
        case ScheduleSave::CreateFailed:
            WriteAgentLog("AGENT: SCHEDULE_CFG CREATE_FAILED");
            break;
        case ScheduleSave::WriteFailed:
            WriteAgentLog("AGENT: SCHEDULE_CFG WRITE_FAILED");
            break;
    }
    WriteAgentLog("AGENT: SCHEDULE_CFG_NOT_SAVED");
    ShowInformation(_("Unable to save backup schedule."));
}

void ScheduleBackupDialog::OnCancelClick(wxCommandEvent& /*event*/) {
    WriteAgentLog("AGENT: SCHEDULE_CANCEL");
    EndModal(kScheduleCancelId);
}

// Ends with kScheduleDialogId rather than Cancel's id, so the caller can tell the close box from
// Cancel although both log a cancel.
void ScheduleBackupDialog::OnCloseWindow(wxCloseEvent& /*event*/) {
    WriteAgentLog("AGENT: SCHEDULE_CANCEL");
    EndModal(kScheduleDialogId);
}

}  // namespace kvagent
