// The main window's links: backup, schedule removal, cancel, pause and
// resume, settings, options, about and the bad-sector notice; its close box.
// All of it runs on the GUI thread.
#include <kvStateDb.h>
#include <win32/file.h>
#include <win32/sysinfo.h>
#include <win32/wtext.h>
#include <wx/hyperlink.h>

#include "agent_app.h"
#include "agent_dialogs.h"
#include "agent_log.h"
#include "agent_state.h"
#include "command_checks.h"
#include "main_gui.h"
#include "runner_link_files.h"
#include "schedule_files.h"
#include "status_texts.h"
#include "sync_switch.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// The protection record's state in which CancelProtection refuses to send the cancel.
constexpr UINT32 kCibSyncRunning = 2;

// May be null; the readers below test it before reading, while SwitchSync passes it on unchecked.
ZQSDB_DBHANDLE Database() {
    return wxGetApp().Database();
}

bool ScheduleCfgExists() {
    return wxFileExists(kScheduleFileName);
}

// The working folder as the platform names it (the identity file's place).
wxString WorkingFolder() {
    WideBuffer folder{};
    // GetCurrentDirectoryW returns the length without the terminator on success, the needed size
    // when the buffer is too small, and 0 on failure; so 0 or any length of kWideBufferChars or
    // more falls back to ".".
    DWORD length = GetCurrentDirectoryW(kWideBufferChars, folder);
    return length > 0 && length < kWideBufferChars ? RowText(folder) : wxString(".");
}

int ShowBox(const CommandBox& box) {
    return ShowAgentBox(box.text, box.caption, box.style);
}

void ShowInformation(const char* text) {
    ShowBox(CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent: Information")),
                       ExpandTranslated(text), wxOK | wxICON_INFORMATION});
}

void ShowRefusal(const CommandRefusal& refusal) {
    // The log lines are written before the modal box, so they are recorded even while the box
    // waits for the user.
    for (const wxString& line : refusal.logLines) {
        WriteAgentLog(line);
    }
    ShowBox(refusal.box);
}

void WriteLines(const std::vector<wxString>& lines) {
    for (const wxString& line : lines) {
        WriteAgentLog(line);
    }
}

wxString RequestErrorName(DWORD code) {
    const WCHAR* name = ZQSDB_ErrCodeToStr(code);
    // An unknown code is shown as its decimal number, e.g. 5 becomes "5".
    return name != nullptr ? RowText(name)
                           : wxString::Format("%lu", static_cast<unsigned long>(code));
}

PowerSource MachinePower() {
    SYSTEM_POWER_STATUS status{};
    // A failed query and any other line status, such as unknown, both give PowerSource::Unknown.
    if (!GetSystemPowerStatus(&status)) {
        return PowerSource::Unknown;
    }
    switch (status.ACLineStatus) {
        case AC_LINE_OFFLINE:
            return PowerSource::Battery;
        case AC_LINE_ONLINE:
            return PowerSource::Mains;
        default:
            return PowerSource::Unknown;
    }
}

// A dialog of the agent, modal: no command starts while it is open.
int RunDialog(AgentDialog dialog, MainGui& window) {
    AgentIdle = 0;
    int result = OpenAgentDialog(dialog, DefaultDialogArgs(dialog, &window));
    // Set back to 1 after the dialog, not to the value it had before.
    AgentIdle = 1;
    return result;
}

// A link's event queued on the window: its handler runs when the queue is
// processed, after the current handler returned.
void QueueLink(MainGui& window, int id) {
    // QueueEvent takes ownership of the new event; the id picks which link handler runs.
    window.GetEventHandler()->QueueEvent(new wxHyperlinkEvent(&window, id, wxString()));
}

void ShowCancelling(MainGui& window, const wxString& label) {
    window.ShowStateDisplay(CancellingDisplay(label));
    // With the mode None, OnActionLink does nothing on later clicks while the cancel is under way.
    ActionLinkMode = static_cast<int>(ActionMode::None);
}

// RefreshLabels asks OnBackupLink to refresh the labels; Done means the flow has already refreshed
// them or asked for a new state.
enum class FlowEnd { RefreshLabels, Done };

FlowEnd RunBackupFlow(MainGui& window) {
    DbConfigRow config{};
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    // A read that fails leaves its records cleared: an empty text is no
    // placeholder and a state of 0 lets the command go on (the service
    // refuses on its own).
    if (ZQSDB_DBHANDLE database = Database(); database != nullptr) {
        ZQSDB_getconfig(database, &config);
        ZQSDB_getstate(database, &state, &bsi, &cib);
    }
    // Only the configuration and state read above and the schedule file's presence decide a
    // refusal.
    if (auto refusal = BackupRefusal(config, state, ScheduleCfgExists())) {
        ShowRefusal(*refusal);
        return FlowEnd::RefreshLabels;
    }
    WriteAgentLog("AGENT: BACKUP_TYPE_SELECT");
    const int type = RunDialog(AgentDialog::BackupType, window);
    // Closing the type dialog and pressing cancel end the flow alike.
    if (type == kBackupTypeClosed || type == kBackupTypeCancel) {
        WriteAgentLog("AGENT: CANCEL_BACKUP_TYPE_SELECT");
        return FlowEnd::RefreshLabels;
    }
    if (auto warning = BatteryWarning(MachinePower(), type)) {
        // Any answer but OK to the battery warning cancels the backup.
        if (ShowBox(*warning) != wxOK) {
            WriteAgentLog("AGENT: CANCEL_BACKUP_TYPE_SELECT");
            window.RefreshAgentLabels();
            return FlowEnd::Done;
        }
    }
    if (type == kBackupTypeSchedule) {
        // Opened with OpenAgentDialog directly, not RunDialog, so AgentIdle is not cleared around
        // it.
        const int saved = OpenAgentDialog(AgentDialog::ScheduleBackup,
                                          DefaultDialogArgs(AgentDialog::ScheduleBackup, &window));
        // Only a saved schedule makes the runner reload it and the window read the state again.
        if (saved == kDialogSaved) {
            window.SendRunnerMessage(kRunnerReloadSchedule);
            window.GetMainState();
        }
        return FlowEnd::Done;
    }
    const std::optional<BackupRequest> request = BackupRequestFor(type);
    // A type with no request ends the flow with only a label refresh.
    if (!request) {
        return FlowEnd::RefreshLabels;
    }
    const DWORD sent = ZQSDB_SendRQ(request->code);
    // A non-zero result is the service's error code, logged by name.
    if (sent != 0) {
        WriteAgentLog(request->failedLine);
        WriteAgentLog("AGENT: ErrCode: " + RequestErrorName(sent));
        ShowBox(BackupRequestFailedBox());
        window.RefreshAgentLabels();
        return FlowEnd::Done;
    }
    WriteAgentLog(request->startedLine);
    // The window hides while the backup-progress worker thread follows the backup; OnBackupLink
    // then refreshes the labels.
    window.Hide();
    window.StartWorkerThread(WorkerKind::Bsi);
    return FlowEnd::RefreshLabels;
}

void CancelBackup(MainGui& window) {
    if (ShowAgentBox(_("Do you really wish to cancel this backup?"),
                     ExpandTranslated(wxTRANSLATE("%P Agent")),
                     wxYES_NO | wxICON_QUESTION) != wxYES) {
        return;
    }
    const DWORD sent = ZQSDB_SendRQ(ZQSDB_EVENT_BSI_CANCEL);
    // On success the window shows the cancelling state rather than a box.
    if (sent == 0) {
        WriteAgentLog("Agent: CANCEL_BSI_EVT");
        ShowCancelling(window, _("Cancelling Backup..."));
        return;
    }
    WriteAgentLog("AGENT: CANCEL_BSI_EVT_FAILED");
    WriteAgentLog("AGENT: ErrCode: " + RequestErrorName(sent));
    ShowInformation(wxTRANSLATE("Unable to cancel backup, please try again."));
}

void CancelProtection(MainGui& window) {
    if (ShowAgentBox(_("Do you really wish to cancel Continuous Protection?"),
                     ExpandTranslated(wxTRANSLATE("%P Agent")),
                     wxYES_NO | wxICON_QUESTION) != wxYES) {
        return;
    }
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    ZQSDB_DBHANDLE database = Database();
    // A failed read does not hold the cancel back.
    if (database != nullptr && ZQSDB_getstate(database, &state, &bsi, &cib) == 0 &&
        cib.state == kCibSyncRunning) {
        WriteAgentLog("Agent: CIB_DATA_SYNC_INPROG");
        WriteAgentLog("Agent: CIB_CANCEL_VETO");
        ShowInformation(
            wxTRANSLATE("Unable to cancel Continuous Protection, Synchronizing Data in progress."));
        return;
    }
    const DWORD sent = ZQSDB_SendRQ(ZQSDB_EVENT_CIB_CANCEL);
    if (sent == 0) {
        WriteAgentLog("Agent: CANCEL_CIB_EVT");
        // Records that a protection cancel is under way; a failed send clears it to 0.
        CibCancelRequested = 1;
        ShowCancelling(window, _("Cancelling Protection..."));
        return;
    }
    WriteAgentLog("AGENT: CANCEL_CIB_EVT_FAILED");
    WriteAgentLog("AGENT: ErrCode: " + RequestErrorName(sent));
    CibCancelRequested = 0;
    ShowInformation(wxTRANSLATE("Unable to cancel Continuous Protection, please try again."));
}

// Pause or resume: no command starts while it runs.
void SwitchSync(MainGui& window, SyncChange change) {
    AgentIdle = 0;
    // The callbacks let SwitchProtectionSync stop, test and restart the protection thread and show
    // its boxes without knowing the window.
    SwitchProtectionSync(change, Database(), WorkingFolder(),
                         SyncSwitchWindow{
                             [&window] { window.StopCibThread(); },
                             [&window] { return window.CibThreadAlive(); },
                             [&window] { window.StartWorkerThread(WorkerKind::Cib); },
                             [](const CommandBox& box) { ShowBox(box); },
                         });
    AgentIdle = 1;
}

}  // namespace

void MainGui::OnMainWindowClose(wxCloseEvent& event) {
    // The close box only hides the window: the agent lives on in the tray,
    // and a session's end asking the window to close is not refused by it.
    (void)event;
    Hide();
}

void MainGui::OnBackupLink(wxHyperlinkEvent& event) {
    (void)event;
    // The flow reports whether the labels still need a refresh, so they are not refreshed twice.
    if (RunBackupFlow(*this) == FlowEnd::RefreshLabels) {
        RefreshAgentLabels();
    }
}

void MainGui::OnDeleteSchedule(wxHyperlinkEvent& event) {
    (void)event;
    // The schedule is removed from the working folder, named by its relative path ".".
    const FileRemoval removal = kvagent::DeleteScheduleCfg(".");
    WriteLines(removal.logLines);
    if (!removal.result) {
        ShowInformation(wxTRANSLATE("Unable to delete backup schedule. Please try again later."));
        return;
    }
    ShowInformation(wxTRANSLATE("Backup schedule deleted."));
    // The runner reloads the schedule only after a removal that succeeded.
    SendRunnerMessage(kRunnerReloadSchedule);
    GetMainState();
}

void MainGui::OnSettingsLink(wxHyperlinkEvent& event) {
    (void)event;
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    if (ZQSDB_DBHANDLE database = Database(); database != nullptr) {
        ZQSDB_getstate(database, &state, &bsi, &cib);
    }
    if (auto refusal = SettingsRefusal(state, ScheduleCfgExists())) {
        ShowRefusal(*refusal);
        return;
    }
    const int result = RunDialog(AgentDialog::Settings, *this);
    // The labels are refreshed after every close of the dialog, before its result is looked at.
    RefreshAgentLabels();
    if (result == kDialogSaveFailed) {
        ShowInformation(wxTRANSLATE("Database error.%N%NPlease restart %P Agent and try again."));
        return;
    }
    // Saved settings go straight on to the backup: the mode is set and the backup link's event is
    // queued, so the backup flow starts once this handler has returned.
    if (result == kSettingsSaved) {
        ShowStateDisplay(SettingsSavedDisplay());
        ActionLinkMode = static_cast<int>(ActionMode::CreateBackup);
        QueueLink(*this, kIdBackupLink);
    }
}

void MainGui::OnOptionsLink(wxHyperlinkEvent& event) {
    (void)event;
    if (auto refusal = OptionsRefusal(ScheduleCfgExists())) {
        ShowRefusal(*refusal);
        return;
    }
    switch (RunDialog(AgentDialog::Options, *this)) {
        // A save that needs a restart only says so; one that does not makes the runner reload the
        // schedule; any other result, such as a cancel, does nothing.
        case kDialogSaved:
            ShowInformation(
                wxTRANSLATE("New options will not take effect until after you restart your "
                            "computer.%N%NPlease restart your computer now."));
            break;
        case kDialogSavedNoRestart:
            SendRunnerMessage(kRunnerReloadSchedule);
            break;
        case kDialogSaveFailed:
            ShowInformation(
                wxTRANSLATE("Database error.%N%NPlease restart %P Agent and try again."));
            break;
        default:
            break;
    }
}

void MainGui::OnAboutLink(wxHyperlinkEvent& event) {
    (void)event;
    RunDialog(AgentDialog::About, *this);
}

void MainGui::OnBadSectorLink(wxHyperlinkEvent& event) {
    (void)event;
    RunDialog(AgentDialog::BadSectorWarning, *this);
}

void MainGui::OnPauseSync(wxHyperlinkEvent& event) {
    (void)event;
    SwitchSync(*this, SyncChange::Pause);
}

void MainGui::OnResumeSync(wxHyperlinkEvent& event) {
    (void)event;
    SwitchSync(*this, SyncChange::Resume);
}

void MainGui::OnActionLink(wxHyperlinkEvent& event) {
    (void)event;
    // ActionLinkMode is read atomically; the set-up modes queue another link's event, while the
    // cancel modes ask at once.
    switch (static_cast<ActionMode>(ActionLinkMode.load())) {
        case ActionMode::Configure:
            QueueLink(*this, kIdSettingsLink);
            break;
        case ActionMode::CreateBackup:
            QueueLink(*this, kIdBackupLink);
            break;
        case ActionMode::CancelBackup:
            CancelBackup(*this);
            break;
        case ActionMode::CancelProtection:
            CancelProtection(*this);
            break;
        default:
            break;
    }
}

}  // namespace kvagent
