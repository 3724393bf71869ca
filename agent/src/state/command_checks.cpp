/*
 * Turns the agent's command preconditions into what the caller shows. Each Refusal function
 * returns nothing when the command may go ahead, or otherwise the log lines and message box to
 * show instead. Backup checks configuration, then the main state, then the schedule; settings
 * checks the state and then the schedule; options checks only the schedule. BackupRequestFor maps
 * the backup-type result to a service event and its log lines, and the remaining builders give the
 * battery warning, the start-failure box and two fixed displays.
 */
#include "command_checks.h"

#include <wx/defs.h>
#include <wx/intl.h>

#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// The main state values that are accepted here; any other value is answered as an invalid state.
constexpr UINT32 kStateNone = 0;
constexpr UINT32 kStateProtection = 1;
constexpr UINT32 kStateFullBackup = 2;

CommandBox InformationBox(const char* text) {
    return CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent: Information")),
                      ExpandTranslated(text), wxOK | wxICON_INFORMATION};
}

// An information box with no log lines.
CommandRefusal Refused(const char* text) {
    return CommandRefusal{{}, InformationBox(text)};
}

// Logs the given line and shows a warning asking for a restart.
CommandRefusal InvalidState(const char* logLine) {
    return CommandRefusal{{logLine},
                          CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent: Error")),
                                     ExpandTranslated(wxTRANSLATE(
                                         "Windows service is not responding correctly. Invalid "
                                         "state.%N%NPlease restart your computer and try again.")),
                                     wxOK | wxICON_WARNING}};
}

}  // namespace

std::optional<CommandRefusal> BackupRefusal(const DbConfigRow& config, const DbStateRow& state,
                                            bool scheduleExists) {
    // Any one of client, server or disk still holding the placeholder refuses the command before
    // the state is looked at.
    if (RowText(config.client) == kUnsetPlaceholder ||
        RowText(config.server) == kUnsetPlaceholder || RowText(config.disk) == kUnsetPlaceholder) {
        return Refused(
            wxTRANSLATE("%P Agent is not configured.%N%NClick Settings to configure %P Agent."));
    }
    // A running backup or an active protection is reported before any schedule, and an unknown
    // state refuses even when a schedule exists.
    switch (state.state) {
        case kStateFullBackup:
            return Refused(wxTRANSLATE("A backup is already in progress."));
        case kStateProtection:
            return Refused(
                wxTRANSLATE("Continuous Protection is active.%N%NTo create a new backup, please "
                            "stop Continuous Protection first."));
        case kStateNone:
            break;
        default:
            return InvalidState("AGENT: BACKUP_MAINSTATE_CHK INVALID_STATE");
    }
    if (scheduleExists) {
        return Refused(
            wxTRANSLATE("A backup schedule is enabled.%N%NTo create a new backup, please delete "
                        "existing backup schedule."));
    }
    return std::nullopt;
}

// Uses the same order as the backup check but without the configuration test, and with its own
// texts and log line.
std::optional<CommandRefusal> SettingsRefusal(const DbStateRow& state, bool scheduleExists) {
    switch (state.state) {
        case kStateFullBackup:
            return Refused(wxTRANSLATE("A backup is currently in progress."));
        case kStateProtection:
            return Refused(
                wxTRANSLATE("Continuous Protection is active.%N%NPlease cancel Continuous "
                            "Protection to re-configure %P Agent."));
        case kStateNone:
            break;
        default:
            return InvalidState("AGENT: AGENT_CONFIG_MAINSTATE_CHK INVALID_STATE");
    }
    if (scheduleExists) {
        return Refused(
            wxTRANSLATE("A backup schedule is enabled.%N%NTo re-configure %P Agent, please "
                        "delete existing backup schedule."));
    }
    return std::nullopt;
}

std::optional<CommandRefusal> OptionsRefusal(bool scheduleExists) {
    if (scheduleExists) {
        return Refused(
            wxTRANSLATE("A backup schedule is enabled.%N%NTo change %P Agent Options, please "
                        "delete existing backup schedule."));
    }
    return std::nullopt;
}

// Only the one-time and protection results yield a request; any other result gives none.
std::optional<BackupRequest> BackupRequestFor(int typeResult) {
    switch (typeResult) {
        case kBackupTypeOneTime:
            return BackupRequest{ZQSDB_EVENT_BSI_STATIC, "AGENT: START_BSI_STATIC_EVT",
                                 "AGENT: BSI_STATIC_EVT_FAILED"};
        case kBackupTypeProtection:
            return BackupRequest{ZQSDB_EVENT_BSI_PROTECT, "AGENT: START_BSI_PROTECT_EVT",
                                 "AGENT: BSI_PROTECT_EVT_FAILED"};
        default:
            return std::nullopt;
    }
}

std::optional<CommandBox> BatteryWarning(PowerSource power, int typeResult) {
    // Warns only on battery and for a type other than schedule. Battery with a one-time backup
    // gives an OK/Cancel box, while AC power or a schedule gives none.
    if (power != PowerSource::Battery || typeResult == kBackupTypeSchedule) {
        return std::nullopt;
    }
    wxString text = _("Please plug in AC power adaptor.");
    text << "\n\n" << _("Losing power during backup will interrupt backup process.");
    text << "\n" << _("Click OK to proceed.");
    return CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent")), text,
                      wxOK | wxCANCEL | wxICON_INFORMATION};
}

CommandBox BackupRequestFailedBox() {
    wxString text = _("Unable to start backup, please try again.");
    text << "\n\n" << _("Possible cause: Windows Service not responding.");
    return CommandBox{ExpandTranslated(wxTRANSLATE("%P Agent: Information")), text,
                      wxOK | wxICON_INFORMATION};
}

// The state after settings are saved: an unprotected tray and an enabled Create Backup link, with
// the gauge and the other links hidden and the menu links on. The header stays as a default
// StateDisplay has it.
StateDisplay SettingsSavedDisplay() {
    StateDisplay display;
    display.tray = TrayDisplay{TrayIconIndex::Inactive,
                               ExpandTranslated(wxTRANSLATE("%P Agent%NSystem not Protected"))};
    display.detail = ExpandTranslated(
        wxTRANSLATE("System is not protected.%N%NClick Backup or the link below."));
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = HiddenGauge();
    display.actionLink = LinkDisplay{_("Create Backup"), true, true, std::nullopt, std::nullopt};
    display.actionMode = ActionMode::CreateBackup;
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    display.menuLinksEnabled = true;
    return display;
}

// Changes only the action link, giving it the label, disabling it and binding it to no action;
// every other part stays as a default StateDisplay has it.
StateDisplay CancellingDisplay(const wxString& label) {
    StateDisplay display;
    display.actionLink = LinkDisplay{label, false, true, std::nullopt, std::nullopt};
    display.actionMode = ActionMode::None;
    return display;
}

}  // namespace kvagent
