/*
 * Builds the main window's display while continuous protection is followed.
 * ChooseProtectionDisplay picks a case from the paused flag, the state read's result and the cib
 * state, and each case has its own builder. SetHeader fills the tray and header and hides the
 * delete-schedule link and gauge for all of them, and ActiveDetail gives the shared date, sync,
 * type and status lines. ProtectionStartDisplay gives the first display when protection starts,
 * and SecondsSinceLastSync gives the age that decides the old-sync header. Only the cancelled and
 * failed cases are marked final.
 */
#include "protection_display.h"

#include <wx/intl.h>

#include "service_error_texts.h"
#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

const wxString kNl = "\n";

// The header and the lines common to the displays but the paused one.
struct ProtectionRow {
    // The tooltip is an untranslated key, expanded in SetHeader; title and subtitle arrive already
    // translated.
    TrayIconIndex icon;
    const char* tooltip;
    BannerPicture picture;
    wxString title;
    wxString subtitle;
};

// Touches only the tray, header, delete-schedule link and gauge; log lines, detail and the other
// links are up to each builder.
void SetHeader(StateDisplay& display, const ProtectionRow& row) {
    display.tray = TrayDisplay{row.icon, ExpandTranslated(row.tooltip)};
    display.header = HeaderDisplay{row.picture, row.title, row.subtitle};
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = HiddenGauge();
}

// Order is date, last sync, type, status; the failed detail in ChooseProtectionDisplay puts type
// before last sync instead.
wxString ActiveDetail(const ProtectionInput& input, const wxString& status) {
    return DateLine(input.bsi.lastsnapsec) + kNl + LastSyncLine(input.cib.lastsyncsec) + kNl +
           ProtectionTypeLine() + kNl + status;
}

// The bad-sector rule of the active displays: the link, and every refresh
// the notice again, while the last backup's unreadable sectors are not
// turned off by the operator's marker.
void ApplyBadSectorRule(StateDisplay& display, const ProtectionInput& input) {
    // No unreadable sectors: the link is hidden and no notice is added.
    if (input.state.readerr == 0) {
        display.badSectorLink = HiddenBadSectorLink();
        return;
    }
    display.logLines.push_back("AGENT: CIB_THREAD_CIB_BAD_SECTOR");
    if (input.badSectorWarningOff) {
        display.logLines.push_back("AGENT: BSECT_WARN_OFF");
    }
    display.badSectorLink = BadSectorLink(!input.badSectorWarningOff);
    // With the marker absent the notice is set and the timer restarted on each refresh, so it
    // keeps coming back.
    if (!input.badSectorWarningOff) {
        display.balloon = BalloonNotice{
            ExpandTranslated(wxTRANSLATE("%P Agent: Bad Sector Detected")),
            ExpandTranslated(wxTRANSLATE("Possible Bad Sector detected during Continuous "
                                         "Protection.%N%NClick this message box for details.")),
            BalloonIcon::Alert, 10};
        display.balloonTimer = BalloonTimerAction::Restart;
    }
}

// Adds no log lines and skips the bad-sector rule: the bad-sector link is emptied whatever readerr
// is.
StateDisplay PausedDisplay(const ProtectionInput& input) {
    StateDisplay display;
    SetHeader(display,
              {TrayIconIndex::Pause, wxTRANSLATE("%P Agent%NSynchronizing Data Paused"),
               BannerPicture::Paused, _("System Protected"), _("Synchronizing data paused")});
    display.detail = ActiveDetail(input, _("Status: Continuous Protection Active")) + kNl + kNl +
                     _("Synchronizing Data Paused");
    display.actionLink = LinkDisplay{wxString(), false, true, {}, {}};
    display.actionMode = ActionMode::None;
    display.badSectorLink = LinkDisplay{wxString(), false, false, {}, {}};
    display.pauseSyncLink = HiddenPauseSyncLink();
    // Resume Sync is the one blue, usable link here.
    display.resumeSyncLink = LinkDisplay{_("Resume Sync"), true, true, kBlueLink, kBlueLink};
    return display;
}

// oldSync swaps the icon and banner to Alert and gives the 24-hour subtitle; the detail is the
// same either way.
StateDisplay ActiveDisplay(const ProtectionInput& input, bool oldSync) {
    StateDisplay display;
    if (oldSync) {
        SetHeader(display, {TrayIconIndex::Alert, wxTRANSLATE("%P Agent%NSystem Protected"),
                            BannerPicture::Alert, _("System Protected"),
                            _("Last sync is more than 24 hours ago")});
    } else {
        SetHeader(display, {TrayIconIndex::Active, wxTRANSLATE("%P Agent%NSystem Protected"),
                            BannerPicture::Protected, _("System Protected"), wxString()});
    }
    wxString detail = ActiveDetail(input, _("Status: Continuous Protection Active"));
    // Protection still counts as active, but a nonzero code in either field adds its message under
    // the status.
    if (input.cib.errcode1 != 0 || input.cib.errcode2 != 0) {
        detail += kNl + kNl +
                  CibErrorMessage(static_cast<std::int32_t>(input.cib.errcode1),
                                  static_cast<std::uint32_t>(input.cib.errcode2));
    }
    display.detail = detail;
    display.actionLink = LinkDisplay{_("Cancel Protection"), true, true, {}, {}};
    display.actionMode = ActionMode::CancelProtection;
    display.pauseSyncLink = LinkDisplay{_("Pause Sync"), false, false, kBlueLink, kBlueLink};
    display.resumeSyncLink = HiddenResumeSyncLink();
    ApplyBadSectorRule(display, input);
    return display;
}

StateDisplay SynchronizingDisplay(const ProtectionInput& input) {
    StateDisplay display;
    SetHeader(display,
              {TrayIconIndex::SyncBlink, wxTRANSLATE("%P Agent%NSynchronizing"),
               BannerPicture::Synchronizing, _("System Protected"), _("Synchronizing Data")});
    display.detail = ActiveDetail(input, _("Status: Synchronizing Data"));
    display.actionLink = LinkDisplay{_("Synchronizing Data..."), false, true, {}, {}};
    display.actionMode = ActionMode::None;
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    ApplyBadSectorRule(display, input);
    return display;
}

// The bad-sector rule is not applied here, so that link keeps the StateDisplay default.
StateDisplay CancellingDisplay(const ProtectionInput& input) {
    StateDisplay display;
    SetHeader(display, {TrayIconIndex::Server, wxTRANSLATE("%P Agent%NCancelling Protection"),
                        BannerPicture::Loading, _("Cancelling Protection..."), wxString()});
    display.detail = ActiveDetail(input, _("Status: Cancelling Protection"));
    display.actionLink = LinkDisplay{_("Cancelling Protection..."), false, true, {}, {}};
    display.actionMode = ActionMode::None;
    display.pauseSyncLink = HiddenPauseSyncLink();
    // Resume Sync is shown with the grey colours while the cancel runs.
    display.resumeSyncLink = LinkDisplay{_("Resume Sync"), false, true, kGreyLink, kGreyLink};
    return display;
}

// Cancelled and failed: the machine is no longer protected.
StateDisplay EndedDisplay(std::vector<wxString> logLines, const wxString& detail,
                          const char* balloonMessage) {
    StateDisplay display;
    display.logLines = std::move(logLines);
    SetHeader(display, {TrayIconIndex::Inactive, wxTRANSLATE("%P Agent%NSystem not Protected"),
                        BannerPicture::NotProtected, _("System not Protected"),
                        _("Please create a new backup")});
    display.detail = detail;
    display.actionLink = LinkDisplay{_("Create Backup"), true, true, {}, {}};
    display.actionMode = ActionMode::CreateBackup;
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    display.balloon = BalloonNotice{ExpandTranslated(wxTRANSLATE("%P Agent: System not Protected")),
                                    ExpandTranslated(balloonMessage), BalloonIcon::Inactive, 10};
    return display;
}

}  // namespace

ProtectionOutcome ChooseProtectionDisplay(const ProtectionInput& input) {
    ProtectionOutcome outcome;
    // Checked before the read's result, so a paused protection shows even when the state could not
    // be read.
    if (input.paused) {
        outcome.choice = ProtectionChoice::Paused;
        outcome.display = PausedDisplay(input);
        return outcome;
    }
    // A failed read returns the default outcome with no display built.
    if (input.stateResult != 0) {
        return outcome;
    }
    const DbCibRow& cib = input.cib;
    switch (cib.state) {
        case ZQSDB_STATECIB_ACT:
        case ZQSDB_STATECIB_INPROG:
            // While a cancel the user asked for is under way, active rows are not redrawn, so the
            // cancelling label set on the action link stays.
            if (input.cancelRequested) {
                return outcome;
            }
            if (cib.state == ZQSDB_STATECIB_INPROG) {
                outcome.choice = ProtectionChoice::Synchronizing;
                outcome.display = SynchronizingDisplay(input);
            } else {
                // Compared as signed: a sync stamped after the clock is recent.
                bool oldSync =
                    static_cast<std::int64_t>(input.secondsSinceLastSync) >= kOldSyncSeconds;
                // E.g. clock 1000 and last sync 1500 give 2^64-500 from SecondsSinceLastSync,
                // which becomes -500 here and stays below the threshold.
                outcome.choice =
                    oldSync ? ProtectionChoice::ProtectedOldSync : ProtectionChoice::Protected;
                outcome.display = ActiveDisplay(input, oldSync);
            }
            return outcome;
        case ZQSDB_STATECIB_CANCEL:
            outcome.choice = ProtectionChoice::Cancelling;
            outcome.display = CancellingDisplay(input);
            return outcome;
        // A completed cib row means protection was cancelled; final tells the caller the follow
        // ends here.
        case ZQSDB_STATECIB_COMPLETED:
            outcome.choice = ProtectionChoice::Cancelled;
            outcome.final = true;
            outcome.display = EndedDisplay(
                {"AGENT: CIB_THREAD_CIB_CANCELLED"},
                ActiveDetail(input, _("Status: Continuous Protection Cancelled")),
                wxTRANSLATE(
                    "Continuous Protection Cancelled.%N%NClick this message box for details."));
            return outcome;
        case ZQSDB_STATECIB_ERROR: {
            outcome.choice = ProtectionChoice::Failed;
            outcome.final = true;
            // Unlike ActiveDetail, this lists the type before the last sync.
            wxString detail = DateLine(input.bsi.lastsnapsec) + kNl + ProtectionTypeLine() + kNl +
                              LastSyncLine(cib.lastsyncsec) + kNl +
                              _("Status: Continuous Protection Failed") + kNl + kNl +
                              CibErrorMessage(static_cast<std::int32_t>(cib.errcode1),
                                              static_cast<std::uint32_t>(cib.errcode2));
            outcome.display = EndedDisplay(
                {"AGENT: CIB_THREAD_CIB_ERROR",
                 "AGENT: CIB_ERRCODE1 - " + ServiceErrName(static_cast<std::int32_t>(cib.errcode1)),
                 wxString::Format("AGENT: CIB_ERRCODE2 - %u", static_cast<unsigned>(cib.errcode2))},
                detail,
                wxTRANSLATE(
                    "Continuous Protection Failed.%N%NClick this message box for details."));
            // Only the failed case restarts the balloon timer; the cancelled one leaves it as the
            // default.
            outcome.display.balloonTimer = BalloonTimerAction::Restart;
            return outcome;
        }
        // Any other cib state returns the default outcome unchanged.
        default:
            return outcome;
    }
}

StateDisplay ProtectionStartDisplay(const DbBsiRow& bsi, const DbCibRow& cib) {
    // A ProtectionInput is built only so ActiveDetail can be reused; its other fields stay at
    // their defaults.
    ProtectionInput input;
    input.bsi = bsi;
    input.cib = cib;
    StateDisplay display;
    SetHeader(display, {TrayIconIndex::Active, wxTRANSLATE("%P Agent%NSystem Protected"),
                        BannerPicture::Protected, _("System Protected"), wxString()});
    display.detail = ActiveDetail(input, _("Status: Continuous Protection Active"));
    display.actionLink = LinkDisplay{_("Cancel Protection"), true, true, {}, {}};
    display.actionMode = ActionMode::CancelProtection;
    // The bad-sector rule is not applied at start; the refreshes of ChooseProtectionDisplay apply
    // it.
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    // Backup, Settings and Options are offered while protection runs (each
    // refuses what protection forbids), also when the agent started with
    // protection already running; the refreshes leave them so.
    display.menuLinksEnabled = true;
    return display;
}

std::uint64_t SecondsSinceLastSync(std::uint64_t clockSeconds, std::uint64_t lastSyncSeconds) {
    // A last sync of 0 means none was recorded and counts as age 0, i.e. recent; e.g. clock 90000
    // and last sync 3600 give 86400.
    if (lastSyncSeconds == 0) {
        return 0;
    }
    return clockSeconds - lastSyncSeconds;
}

}  // namespace kvagent
