/*
 * Runs the main window's link commands: backup, schedule deletion, settings, options, and
 * cancelling a backup or Continuous Protection. Each command reads the state database as it needs,
 * asks a refusal helper whether to stop with a box, then opens dialogs, sends a request with
 * ZQSDB_SendRQ and logs the outcome. Everything shown on screen goes through the CommandWindow
 * callbacks. A request counts as sent only when ZQSDB_SendRQ returns 0; any other value is logged
 * under its code's name.
 */
#include "link_commands.h"

#include <win32/sysinfo.h>
#include <wx/defs.h>
#include <wx/filefn.h>
#include <wx/intl.h>

#include <optional>

#include "agent_log.h"
#include "main_window_layout.h"
#include "runner_link_files.h"
#include "schedule_files.h"
#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// The CIB state in which data is synchronizing; cancelling protection is refused in that state.
constexpr UINT32 kCibSyncRunning = 2;

bool ScheduleCfgExists() {
    return wxFileExists(kScheduleFileName);
}

CommandBox InformationBox(const char* text) {
    return CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent: Information")),
                      ExpandTranslated(text), wxOK | wxICON_INFORMATION};
}

CommandBox QuestionBox(const char* text) {
    return CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent")), ExpandTranslated(text),
                      wxYES_NO | wxICON_QUESTION};
}

void WriteLines(const std::vector<wxString>& lines) {
    for (const wxString& line : lines) {
        WriteAgentLog(line);
    }
}

void ShowRefusal(const CommandWindow& window, const CommandRefusal& refusal) {
    WriteLines(refusal.logLines);
    window.showBox(refusal.box);
}

// The log line of a request the service did not acknowledge: the code's
// name (empty for a code without one) and the line feed of the line.
wxString RequestErrorLine(DWORD code) {
    const WCHAR* name = ZQSDB_ErrCodeToStr(code);
    // A null name leaves the name empty, so such a code logs "AGENT: ErrCode: " followed by the
    // line feed.
    return "AGENT: ErrCode: " + (name != nullptr ? RowText(name) : wxString()) + "\n";
}

PowerSource MachinePower() {
    SYSTEM_POWER_STATUS status{};
    // A failed power query, and any line status other than offline or online, give Unknown, which
    // is left to BatteryWarning to judge.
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

// The state rows; a read that fails leaves its records cleared, so its state
// counts as 0 (the service and the dialogs refuse on their own).
DbStateRow ReadState(ZQSDB_DBHANDLE database, DbCibRow* cibOut = nullptr, DWORD* result = nullptr) {
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    // A missing connection counts as a failed read: callers get ZQSDB_DB_GETDATA_FAIL and cleared
    // rows without a database call.
    const DWORD read =
        database != nullptr ? ZQSDB_getstate(database, &state, &bsi, &cib) : ZQSDB_DB_GETDATA_FAIL;
    // The CIB row and the result are written only where the caller asks for them.
    if (cibOut != nullptr) {
        *cibOut = cib;
    }
    if (result != nullptr) {
        *result = read;
    }
    return state;
}

// RefreshLabels asks the caller to refresh the labels once; Done means the flow has already done
// so or leaves them.
enum class FlowEnd { RefreshLabels, Done };

FlowEnd BackupFlow(ZQSDB_DBHANDLE database, const CommandWindow& window) {
    // A config read that fails leaves empty texts: no placeholder.
    DbConfigRow config{};
    if (database != nullptr) {
        ZQSDB_getconfig(database, &config);
    }
    // The state is read after the config, and the schedule file's presence is judged together with
    // both.
    if (auto refusal = BackupRefusal(config, ReadState(database), ScheduleCfgExists())) {
        ShowRefusal(window, *refusal);
        return FlowEnd::RefreshLabels;
    }
    WriteAgentLog("AGENT: BACKUP_TYPE_SELECT");
    const int type = window.openDialog(AgentDialog::BackupType);
    // Closing the dialog and pressing Cancel both end the flow.
    if (type == kBackupTypeClosed || type == kBackupTypeCancel) {
        WriteAgentLog("AGENT: CANCEL_BACKUP_TYPE_SELECT");
        return FlowEnd::RefreshLabels;
    }
    if (auto warning = BatteryWarning(MachinePower(), type)) {
        // Any answer but OK cancels; the labels are refreshed here, and Done keeps
        // RunBackupCommand from refreshing them again.
        if (window.showBox(*warning) != wxOK) {
            WriteAgentLog("AGENT: CANCEL_BACKUP_TYPE_SELECT");
            window.refreshLabels();
            return FlowEnd::Done;
        }
    }
    // A scheduled backup sends no request: only a saved schedule dialog reloads the schedule and
    // shows the main state, and the labels are not refreshed.
    if (type == kBackupTypeSchedule) {
        if (window.openDialog(AgentDialog::ScheduleBackup) == kDialogSaved) {
            window.reloadSchedule();
            window.showMainState();
        }
        return FlowEnd::Done;
    }
    const std::optional<BackupRequest> request = BackupRequestFor(type);
    // A type with no request ends with only the label refresh.
    if (!request) {
        return FlowEnd::RefreshLabels;
    }
    const DWORD sent = ZQSDB_SendRQ(request->code);
    // The log gets the failed line, then the code's name, before the box is shown.
    if (sent != 0) {
        WriteAgentLog(request->failedLine);
        WriteAgentLog(RequestErrorLine(sent));
        window.showBox(BackupRequestFailedBox());
        window.refreshLabels();
        return FlowEnd::Done;
    }
    WriteAgentLog(request->startedLine);
    // On success the window hides before the progress thread starts; the caller then refreshes the
    // labels.
    window.hide();
    window.startBackupThread();
    return FlowEnd::RefreshLabels;
}

}  // namespace

void RunBackupCommand(ZQSDB_DBHANDLE database, const CommandWindow& window) {
    if (BackupFlow(database, window) == FlowEnd::RefreshLabels) {
        window.refreshLabels();
    }
}

void RunDeleteSchedule(const CommandWindow& window) {
    // The schedule file is removed from the current directory, and its log lines are written
    // whether or not that worked.
    const FileRemoval removal = DeleteScheduleCfg(".");
    WriteLines(removal.logLines);
    if (!removal.result) {
        window.showBox(InformationBox(
            wxTRANSLATE("Unable to delete backup schedule. Please try again later.")));
        return;
    }
    window.showBox(InformationBox(wxTRANSLATE("Backup schedule deleted.")));
    // Reloaded before the main state is shown, so the display is built from the schedule files as
    // they are after the deletion.
    window.reloadSchedule();
    window.showMainState();
}

void RunSettingsCommand(ZQSDB_DBHANDLE database, const CommandWindow& window) {
    if (auto refusal = SettingsRefusal(ReadState(database), ScheduleCfgExists())) {
        ShowRefusal(window, *refusal);
        return;
    }
    const int result = window.openDialog(AgentDialog::Settings);
    // The labels are refreshed after the dialog whatever it returned, before the result is looked
    // at.
    window.refreshLabels();
    if (result == kDialogSaveFailed) {
        window.showBox(InformationBox(
            wxTRANSLATE("Database error.%N%NPlease restart %P Agent and try again.")));
        return;
    }
    if (result == kSettingsSaved) {
        window.showDisplay(SettingsSavedDisplay());
        window.queueLink(kIdBackupLink);
    }
}

void RunOptionsCommand(const CommandWindow& window) {
    if (auto refusal = OptionsRefusal(ScheduleCfgExists())) {
        ShowRefusal(window, *refusal);
        return;
    }
    // Results other than the three named ones do nothing.
    switch (window.openDialog(AgentDialog::Options)) {
        case kDialogSaved:
            window.showBox(InformationBox(
                wxTRANSLATE("New options will not take effect until after you restart your "
                            "computer.%N%NPlease restart your computer now.")));
            break;
        case kDialogSavedNoRestart:
            window.reloadSchedule();
            break;
        case kDialogSaveFailed:
            window.showBox(InformationBox(
                wxTRANSLATE("Database error.%N%NPlease restart %P Agent and try again.")));
            break;
        default:
            break;
    }
}

void RunCancelBackup(const CommandWindow& window) {
    // Only Yes goes on; any other answer ends the command with nothing sent.
    if (window.showBox(QuestionBox(wxTRANSLATE("Do you really wish to cancel this backup?"))) !=
        wxYES) {
        return;
    }
    const DWORD sent = ZQSDB_SendRQ(ZQSDB_EVENT_BSI_CANCEL);
    if (sent == 0) {
        WriteAgentLog("Agent: CANCEL_BSI_EVT");
        window.showDisplay(CancellingDisplay(_("Cancelling Backup...")));
        return;
    }
    WriteAgentLog("AGENT: CANCEL_BSI_EVT_FAILED");
    WriteAgentLog(RequestErrorLine(sent));
    window.showBox(InformationBox(wxTRANSLATE("Unable to cancel backup, please try again.")));
}

CancelOutcome RunCancelProtection(ZQSDB_DBHANDLE database, const CommandWindow& window) {
    if (window.showBox(QuestionBox(
            wxTRANSLATE("Do you really wish to cancel Continuous Protection?"))) != wxYES) {
        return CancelOutcome::Declined;
    }
    DbCibRow cib{};
    DWORD read = 0;
    // Only the CIB row and the read's result are kept; the returned state row is dropped.
    ReadState(database, &cib, &read);
    // A failed read does not hold the cancel back.
    if (read == 0 && cib.state == kCibSyncRunning) {
        WriteAgentLog("Agent: CIB_DATA_SYNC_INPROG");
        WriteAgentLog("Agent: CIB_CANCEL_VETO");
        window.showBox(InformationBox(wxTRANSLATE(
            "Unable to cancel Continuous Protection, Synchronizing Data in progress.")));
        // Vetoed tells the caller nothing was sent because of the synchronization, apart from
        // Declined when the user said no and Failed when the send failed.
        return CancelOutcome::Vetoed;
    }
    const DWORD sent = ZQSDB_SendRQ(ZQSDB_EVENT_CIB_CANCEL);
    if (sent == 0) {
        WriteAgentLog("Agent: CANCEL_CIB_EVT");
        window.showDisplay(CancellingDisplay(_("Cancelling Protection...")));
        return CancelOutcome::Taken;
    }
    WriteAgentLog("AGENT: CANCEL_CIB_EVT_FAILED");
    WriteAgentLog(RequestErrorLine(sent));
    window.showBox(
        InformationBox(wxTRANSLATE("Unable to cancel Continuous Protection, please try again.")));
    return CancelOutcome::Failed;
}

}  // namespace kvagent
