/*
 * Decides the main window's state from rows that were already read. ChooseMainState first rejects
 * failed reads, then hands a running backup or protection to its follower, and for the no-state
 * case walks an ordered chain of checks over the config, schedule, bsi and cib rows where the
 * first match wins. Each not-protected case only fills a NotProtectedRow; NotProtectedDisplay adds
 * the common tray, header, links and balloon, so the seven cases differ only in log lines, detail,
 * action and balloon text. A failed read gets its own InitializationErrorDisplay with result 1.
 */
#include "main_state_choice.h"

#include <wx/intl.h>

#include "service_error_texts.h"
#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

bool IsPlaceholder(const WCHAR* text) {
    return RowText(text) == kUnsetPlaceholder;
}

// Any one of client, server or disk still holding the placeholder makes the agent unconfigured.
bool NotConfigured(const DbConfigRow& config) {
    return IsPlaceholder(config.client) || IsPlaceholder(config.server) ||
           IsPlaceholder(config.disk);
}

wxString ErrorCodeName(DWORD code) {
    const WCHAR* name = ZQSDB_ErrCodeToStr(code);
    return name == nullptr ? wxString() : RowText(name);
}

// One of the seven not-protected displays: what differs between them is
// given, the rest is common.
struct NotProtectedRow {
    // The aggregate initialisers in ChooseMainState give the fields in this order: log lines,
    // detail, action label, mode, balloon message.
    std::vector<wxString> logLines;
    wxString detail;
    wxString actionLabel;
    ActionMode mode = ActionMode::CreateBackup;
    wxString balloonMessage;
    // Stays hidden unless the static-backup case with unreadable sectors replaces it.
    LinkDisplay badSectorLink = HiddenBadSectorLink();
};

StateDisplay NotProtectedDisplay(NotProtectedRow row) {
    StateDisplay display;
    display.logLines = std::move(row.logLines);
    display.tray = TrayDisplay{TrayIconIndex::Inactive,
                               ExpandTranslated(wxTRANSLATE("%P Agent%NSystem not Protected"))};
    display.header = HeaderDisplay{BannerPicture::NotProtected, _("System not Protected"),
                                   _("Please create a new backup")};
    display.detail = row.detail;
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = HiddenGauge();
    display.actionLink = LinkDisplay{row.actionLabel, true, true, {}, {}};
    display.actionMode = row.mode;
    display.badSectorLink = row.badSectorLink;
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    // Unlike the initialization error, the menu links stay usable, so the user can configure or
    // back up from here.
    display.menuLinksEnabled = true;
    display.balloon = BalloonNotice{ExpandTranslated(wxTRANSLATE("%P Agent: System not Protected")),
                                    row.balloonMessage, BalloonIcon::Inactive, 10};
    // Start runs the balloon timer, which shows the pending notice again.
    display.balloonTimer = BalloonTimerAction::Start;
    return display;
}

wxString ProtectNowMessage() {
    return ExpandTranslated(
        wxTRANSLATE("Backup and Protect your system now.%N%NClick this message box for details."));
}

wxString ProtectionInactiveMessage() {
    return ExpandTranslated(
        wxTRANSLATE("Continuous Protection inactive.%N%NClick this message box for details."));
}

// The backup date of a protection display: only a completed protection
// backup's snapshot is its date.
wxString ProtectionDateLine(const DbBsiRow& bsi) {
    // A completed one-time or cancelled backup gives an empty date line, so a failed protection
    // after a one-time backup shows no date.
    if (bsi.state == ZQSDB_STATEBSI_COMPLETED && bsi.bsitype == ZQSDB_STATEBSITYPE_PROTECT) {
        return DateLine(bsi.lastsnapsec);
    }
    return EmptyDateLine();
}

StateDisplay InitializationErrorDisplay(const MainStateInput& input) {
    StateDisplay display;
    display.logLines.push_back("AGENT: GET_MAINSTATE_FAILED");
    // Both reads can fail at once; each failed read gets its own ErrCode line.
    if (input.stateResult != 0) {
        display.logLines.push_back(
            "AGENT: GETSTATE() ErrCode: " + ErrorCodeName(input.stateResult) + "\n");
    }
    if (input.configResult != 0) {
        display.logLines.push_back(
            "AGENT: GETCONFIG() ErrCode: " + ErrorCodeName(input.configResult) + "\n");
    }
    display.tray = TrayDisplay{TrayIconIndex::Alert,
                               ExpandTranslated(wxTRANSLATE("%P Agent%NInitialization Error"))};
    display.header = HeaderDisplay{BannerPicture::Alert, _("Initialization Error"),
                                   _("Unable to get state information")};
    // Kept in a local because the same text fills both the detail pane and the alert box.
    wxString detail = ExpandTranslated(wxTRANSLATE(
        "Unable to get current state information.%N%NPlease restart %P Agent and try again."));
    display.detail = detail;
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = HiddenGauge();
    // The action link is emptied; what it would do is kept.
    display.actionLink = LinkDisplay{wxString(), false, false, {}, {}};
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    // With the state unknown, Backup, Settings and Options are disabled.
    display.menuLinksEnabled = false;
    display.alertBox = AlertBox{ExpandTranslated(wxTRANSLATE("%P Agent: Alert")), detail};
    display.balloon = BalloonNotice{
        ExpandTranslated(wxTRANSLATE("%P Agent")),
        ExpandTranslated(
            wxTRANSLATE("Initialization Error%N%NClick this message box for details.")),
        BalloonIcon::Alert, 10};
    display.balloonTimer = BalloonTimerAction::Start;
    return display;
}

MainStateOutcome NotProtected(NotProtectedRow row) {
    // Not-protected outcomes report result 0; only the initialization error reports 1.
    return MainStateOutcome{MainStateAction::NotProtected, NotProtectedDisplay(std::move(row)), 0};
}

}  // namespace

MainStateOutcome ChooseMainState(const MainStateInput& input) {
    // If either read failed, the row contents are not trusted and nothing else is checked.
    if (input.stateResult != 0 || input.configResult != 0) {
        return MainStateOutcome{MainStateAction::InitializationError,
                                InitializationErrorDisplay(input), 1};
    }
    MainStateOutcome outcome;
    // A running backup or protection only logs its line and hands over to its follower; an unknown
    // state keeps the window without any log line.
    switch (input.state.state) {
        case ZQSDB_STATEMAN_BSI:
            outcome.action = MainStateAction::FollowBackup;
            outcome.display.logLines.push_back("AGENT: MAINSTATE_BSI_ACTIVE");
            return outcome;
        case ZQSDB_STATEMAN_CIB:
            outcome.action = MainStateAction::FollowProtection;
            outcome.display.logLines.push_back("AGENT: MAINSTATE_CIB_ACTIVE");
            return outcome;
        case ZQSDB_STATEMAN_NO:
            break;
        default:
            return outcome;
    }
    const wxString mainStateLine = "AGENT: MAINSTATE_NOSTATE";
    const DbBsiRow& bsi = input.bsi;
    const DbCibRow& cib = input.cib;
    const wxString nl = "\n";

    // Checked before the schedule, so an unconfigured agent with a schedule still shows the
    // configure link.
    if (NotConfigured(input.config)) {
        return NotProtected(
            {{mainStateLine, "AGENT: AGENT_NOT_CONFIGURED"},
             ExpandTranslated(wxTRANSLATE("System is not protected.%N%N%P Agent is not "
                                          "configured.%NClick Settings or the link below.")),
             ExpandTranslated(wxTRANSLATE("Configure %P Agent")),
             ActionMode::Configure,
             ProtectNowMessage()});
    }
    // A schedule takes over before any bsi or cib state is looked at.
    if (input.scheduleExists) {
        outcome.action = MainStateAction::ShowSchedule;
        outcome.display.logLines.push_back(mainStateLine);
        return outcome;
    }
    if (bsi.state == ZQSDB_STATEBSI_NO && cib.state == ZQSDB_STATECIB_NO) {
        return NotProtected({{mainStateLine, "AGENT: BSICIB_NOSTATE"},
                             ExpandTranslated(wxTRANSLATE(
                                 "System is not protected.%N%NClick Backup or the link below.")),
                             _("Create Backup"),
                             ActionMode::CreateBackup,
                             ProtectNowMessage()});
    }
    // Checked before the bsi error, so when both rows failed the protection failure is the one
    // shown.
    if (cib.state == ZQSDB_STATECIB_ERROR) {
        return NotProtected(
            {{mainStateLine, "AGENT: CIB_STATE_ERROR",
              "AGENT: CIB_ERRCODE1 - " + ServiceErrName(static_cast<std::int32_t>(cib.errcode1)),
              wxString::Format("AGENT: CIB_ERRCODE2 - %u", static_cast<unsigned>(cib.errcode2))},
             ProtectionDateLine(bsi) + nl + ProtectionTypeLine() + nl +
                 LastSyncLine(cib.lastsyncsec) + nl + _("Status: Continuous Protection Failed") +
                 nl + nl +
                 CibErrorMessage(static_cast<std::int32_t>(cib.errcode1),
                                 static_cast<std::uint32_t>(cib.errcode2)),
             _("Create Backup"),
             ActionMode::CreateBackup,
             ProtectionInactiveMessage()});
    }
    // A completed protection is one that was cancelled, as its log line says.
    if (cib.state == ZQSDB_STATECIB_COMPLETED) {
        return NotProtected({{mainStateLine, "AGENT: CIB_STATE_CANCEL"},
                             ProtectionDateLine(bsi) + nl + ProtectionTypeLine() + nl +
                                 LastSyncLine(cib.lastsyncsec) + nl +
                                 _("Status: Continuous Protection Cancelled"),
                             _("Create Backup"),
                             ActionMode::CreateBackup,
                             ProtectionInactiveMessage()});
    }
    if (bsi.state == ZQSDB_STATEBSI_ERROR) {
        return NotProtected(
            {{mainStateLine, "AGENT: BSI_STATE_ERROR",
              "AGENT: BSI_ERRCODE1 - " + ServiceErrName(static_cast<std::int32_t>(bsi.errcode1)),
              wxString::Format("AGENT: BSI_ERRCODE2 - %u", static_cast<unsigned>(bsi.errcode2))},
             DateLine(bsi.lastsnapsec) + nl + TypeLine(bsi.bsitype) + nl +
                 _("Status: Creating Backup Failed") + nl + nl +
                 BsiErrorMessage(static_cast<std::int32_t>(bsi.errcode1),
                                 static_cast<std::uint32_t>(bsi.errcode2)),
             _("Create Backup"),
             ActionMode::CreateBackup,
             ProtectionInactiveMessage()});
    }
    // A completed bsi row whose type is cancel stands for a cancelled backup.
    if (bsi.state == ZQSDB_STATEBSI_COMPLETED && bsi.bsitype == ZQSDB_STATEBSITYPE_CANCEL) {
        return NotProtected({{mainStateLine, "AGENT: BSI_STATE_CANCELLED"},
                             DateLine(bsi.lastsnapsec) + nl + _("Status: Backup Cancelled"),
                             _("Create Backup"),
                             ActionMode::CreateBackup,
                             ProtectionInactiveMessage()});
    }
    if (bsi.state == ZQSDB_STATEBSI_COMPLETED && bsi.bsitype == ZQSDB_STATEBSITYPE_STATIC) {
        NotProtectedRow row{{mainStateLine, "AGENT: BSI_STATE_STATIC"},
                            DateLine(bsi.lastsnapsec) + nl + _("Backup Type: One Time Backup") +
                                nl + _("Status: Backup Completed"),
                            _("Create Backup"),
                            ActionMode::CreateBackup,
                            ProtectionInactiveMessage()};
        // readerr nonzero means the one-time backup met unreadable sectors; the link's argument is
        // true only while the operator's marker is absent.
        if (input.state.readerr != 0) {
            row.logLines.push_back("AGENT: BSI_STATIC_BAD_SECTOR");
            if (input.badSectorWarningOff) {
                row.logLines.push_back("AGENT: BSECT_WARN_OFF");
            }
            row.badSectorLink = BadSectorLink(!input.badSectorWarningOff);
        }
        return NotProtected(std::move(row));
    }
    // Any other combination, e.g. a completed protection backup with no cib state, keeps the
    // window and logs only the main state line.
    outcome.display.logLines.push_back(mainStateLine);
    return outcome;
}

}  // namespace kvagent
