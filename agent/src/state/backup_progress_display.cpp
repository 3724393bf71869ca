/*
 * Builds the BackupStep the backup progress thread draws. BackupStartStep serves the thread's
 * start, and BackupProgressStep serves each later read, choosing a stage by the BSI row's state
 * and, once the row is completed, by its type. Running stages fill only the parts they change. The
 * final steps share SetActionLink, ApplyBadSectorRule and FinalStep, which mark the step final,
 * re-enable the menu links and queue ReshowBalloon ahead of any step-specific events.
 */
#include "backup_progress_display.h"

#include <wx/intl.h>

#include <algorithm>

#include "byte_size_text.h"
#include "service_error_texts.h"
#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// Joins the detail's lines; two in a row leave a blank line.
const wxString kNl = "\n";

// Only the banner picture and title are set, with an empty subtitle; every other part stays as a
// default StateDisplay has it.
StateDisplay BackupHeader(const wxString& title) {
    StateDisplay display;
    display.header = HeaderDisplay{BannerPicture::Backup, title, wxString()};
    return display;
}

// The tooltip arrives as an untranslated key and is expanded here, while the title and subtitle
// arrive already translated.
void SetFinalHeader(StateDisplay& display, TrayIconIndex icon, const char* tooltip,
                    BannerPicture picture, const wxString& title, const wxString& subtitle) {
    display.tray = TrayDisplay{icon, ExpandTranslated(tooltip)};
    display.header = HeaderDisplay{picture, title, subtitle};
}

// Shared by the final steps and the cancelling stage. It hides the delete-schedule link and the
// gauge, then sets the action link with the given label and enabled flag, leaves its two trailing
// fields empty, and records the action it triggers.
void SetActionLink(StateDisplay& display, const wxString& label, bool enabled, ActionMode mode) {
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = HiddenGauge();
    display.actionLink = LinkDisplay{label, enabled, true, {}, {}};
    display.actionMode = mode;
}

// The bad-sector rule of the one-time and failed displays; true when the
// link (and so the bad-sector notice) is offered.
bool ApplyBadSectorRule(StateDisplay& display, const BackupRows& rows, const char* logLine) {
    // With readerr at zero, the link is hidden and no line is logged.
    if (rows.state.readerr == 0) {
        display.badSectorLink = HiddenBadSectorLink();
        return false;
    }
    display.logLines.push_back(logLine);
    // When the BSectWarnOff marker is present, the link is still built but with false, and the
    // function returns false. For example, readerr 3 with the marker logs two lines and leaves the
    // caller on its ordinary balloon.
    if (rows.badSectorWarningOff) {
        display.logLines.push_back("AGENT: BSECT_WARN_OFF");
    }
    display.badSectorLink = BadSectorLink(!rows.badSectorWarningOff);
    return !rows.badSectorWarningOff;
}

// Both texts are expanded from untranslated keys, and the last field is the same 10 for every
// notice.
BalloonNotice Notice(const char* title, const char* message, BalloonIcon icon) {
    return BalloonNotice{ExpandTranslated(title), ExpandTranslated(message), icon, 10};
}

// Takes the display by value and moves it in. ReshowBalloon is pushed first, so the events a
// caller appends afterwards follow it when posted.
BackupStep FinalStep(StateDisplay display) {
    BackupStep step;
    step.unchanged = false;
    step.final = true;
    step.display = std::move(display);
    step.display.menuLinksEnabled = true;
    step.events.push_back(BackupEvent::ReshowBalloon);
    return step;
}

// The bad-sector link is hidden here whatever readerr says, and the system is shown as not
// protected, with Create Backup offered.
BackupStep CancelledStep(const BackupRows& rows) {
    StateDisplay display;
    display.logLines.push_back("AGENT: BSI_THREAD_BSI_CANCELLED");
    SetFinalHeader(display, TrayIconIndex::Inactive, wxTRANSLATE("%P Agent%NSystem not Protected"),
                   BannerPicture::NotProtected, _("System not Protected"),
                   _("Please create a new backup"));
    display.detail = DateLine(rows.bsi.lastsnapsec) + kNl + _("Status: Backup Cancelled");
    SetActionLink(display, _("Create Backup"), true, ActionMode::CreateBackup);
    display.badSectorLink = HiddenBadSectorLink();
    display.balloon =
        Notice(wxTRANSLATE("%P Agent: Backup Cancelled"),
               wxTRANSLATE("Backup has been cancelled.%N%NClick this message box for details."),
               BalloonIcon::Inactive);
    return FinalStep(std::move(display));
}

// After a one-time backup, the system is still shown as not protected. When the bad-sector link is
// offered, the balloon becomes an alert.
BackupStep OneTimeCompletedStep(const BackupRows& rows) {
    StateDisplay display;
    display.logLines.push_back("AGENT: BSI_THREAD_BSISTATIC_COMPLETED");
    SetFinalHeader(display, TrayIconIndex::Inactive, wxTRANSLATE("%P Agent%NSystem not Protected"),
                   BannerPicture::NotProtected, _("System not Protected"),
                   _("Please create a new backup"));
    display.detail = DateLine(rows.bsi.lastsnapsec) + kNl + _("Backup Type: One Time Backup") +
                     kNl + _("Status: Backup Completed");
    SetActionLink(display, _("Create Backup"), true, ActionMode::CreateBackup);
    bool badSectors = ApplyBadSectorRule(display, rows, "AGENT: BSI_THREAD_BSISTATIC_BAD_SECTOR");
    if (badSectors) {
        display.balloon = Notice(wxTRANSLATE("%P Agent: Backup Completed"),
                                 wxTRANSLATE("One Time backup Completed.%N%NPossible Bad Sector "
                                             "detected during backup.%N%NClick this message box "
                                             "for details."),
                                 BalloonIcon::Alert);
    } else {
        display.balloon =
            Notice(wxTRANSLATE("%P Agent: Backup Completed"),
                   wxTRANSLATE("One Time backup Completed.%N%NClick this message box for details."),
                   BalloonIcon::Active);
    }
    BackupStep step = FinalStep(std::move(display));
    // RestartBalloonTimer follows ReshowBalloon only when the bad-sector alert was chosen.
    if (badSectors) {
        step.events.push_back(BackupEvent::RestartBalloonTimer);
    }
    return step;
}

// Shows the system as protected, turns the action link into Cancel Protection, and queues
// StartProtection after ReshowBalloon. The bad-sector rule is not applied on this path.
BackupStep ProtectionCompletedStep(const BackupRows& rows) {
    StateDisplay display;
    display.logLines.push_back("AGENT: BSI_THREAD_BSIPROTECT_COMPLETED");
    SetFinalHeader(display, TrayIconIndex::Active, wxTRANSLATE("%P Agent%NSystem Protected"),
                   BannerPicture::Protected, _("System Protected"), wxString());
    display.detail = DateLine(rows.bsi.lastsnapsec) + kNl + ProtectionTypeLine() + kNl +
                     _("Status: Backup Completed");
    SetActionLink(display, _("Cancel Protection"), true, ActionMode::CancelProtection);
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = LinkDisplay{_("Pause Sync"), false, true, kGreyLink, kBlueLink};
    display.resumeSyncLink = LinkDisplay{_("Resume Sync"), false, true, kGreyLink, kBlueLink};
    display.balloon = Notice(wxTRANSLATE("%P Agent: Backup Completed"),
                             wxTRANSLATE("Continuous Protection Backup Completed.%N%NClick this "
                                         "message box for details."),
                             BalloonIcon::Active);
    BackupStep step = FinalStep(std::move(display));
    step.events.push_back(BackupEvent::StartProtection);
    return step;
}

// Reached from the ERROR state or from a completed row of any unknown type. It logs both error
// codes, the first by name, and appends the service's message to the detail. It always restarts
// the balloon timer.
BackupStep FailedStep(const BackupRows& rows) {
    const DbBsiRow& bsi = rows.bsi;
    StateDisplay display;
    display.logLines.push_back("AGENT: BSI_THREAD_BSI_ERROR");
    display.logLines.push_back("AGENT: BSI_ERRCODE1 - " +
                               ServiceErrName(static_cast<std::int32_t>(bsi.errcode1)));
    display.logLines.push_back(
        wxString::Format("AGENT: BSI_ERRCODE2 - %u", static_cast<unsigned>(bsi.errcode2)));
    SetFinalHeader(display, TrayIconIndex::Inactive, wxTRANSLATE("%P Agent%NSystem not Protected"),
                   BannerPicture::NotProtected, _("System not Protected"), wxString());
    display.detail = DateLine(bsi.lastsnapsec) + kNl + TypeLine(bsi.bsitype) + kNl +
                     _("Status: Creating Backup Failed") + kNl + kNl +
                     BsiErrorMessage(static_cast<std::int32_t>(bsi.errcode1),
                                     static_cast<std::uint32_t>(bsi.errcode2));
    SetActionLink(display, _("Create Backup"), true, ActionMode::CreateBackup);
    // The rule's result is dropped, so the balloon stays the failure notice even when bad sectors
    // are offered.
    ApplyBadSectorRule(display, rows, "AGENT: BSI_THREAD_BAD_SECTOR");
    display.balloon =
        Notice(wxTRANSLATE("%P Agent: Creating Backup Failed"),
               wxTRANSLATE("Creating Backup failed.%N%NClick this message box for details."),
               BalloonIcon::Inactive);
    BackupStep step = FinalStep(std::move(display));
    step.events.push_back(BackupEvent::RestartBalloonTimer);
    return step;
}

}  // namespace

// Drawn before any row is read. The tray shows sync with a tooltip the blink keeps using, and the
// gauge is shown at 0. Cancel Backup is set with both flags false, where the in-progress stage
// sets them true. The options link is dimmed, and the step is not final.
BackupStep BackupStartStep() {
    BackupStep step;
    step.unchanged = false;
    StateDisplay& display = step.display;
    wxString tooltip = ExpandTranslated(wxTRANSLATE("%P Agent%NInitializing Backup"));
    step.blinkTooltip = tooltip;
    display.tray = TrayDisplay{TrayIconIndex::Sync, tooltip};
    display.header = HeaderDisplay{BannerPicture::Backup, _("Initializing Backup..."), wxString()};
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = GaugeDisplay{true, true, 0};
    display.actionLink = LinkDisplay{_("Cancel Backup"), false, false, {}, {}};
    display.actionMode = ActionMode::CancelBackup;
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    display.detail = _("Initializing, please wait...");
    display.menuLinksEnabled = true;
    step.dimOptionsLink = true;
    display.balloon =
        Notice(wxTRANSLATE("%P Agent: Initializing Backup..."),
               wxTRANSLATE("Initializing, please wait...%N%NClick this message box for details."),
               BalloonIcon::Sync);
    step.events.push_back(BackupEvent::ReshowBalloon);
    return step;
}

BackupStep BackupProgressStep(const BackupRows& rows) {
    const DbBsiRow& bsi = rows.bsi;
    BackupStep step;
    // A state not listed falls to the default branch and returns the fresh step, whose unchanged
    // flag is true, so nothing is drawn.
    switch (bsi.state) {
        // INIT replaces only the header and detail; the tray, links and gauge stay as a default
        // StateDisplay has them.
        case ZQSDB_STATEBSI_INIT:
            step.unchanged = false;
            step.display = BackupHeader(_("Initializing Backup..."));
            step.display.detail = _("Initializing, please wait...");
            return step;
        // Each in-progress read rebuilds the tray, detail, gauge and an enabled Cancel Backup
        // link. The gauge is clamped: a percent of 130 fills it while the text still reads 130%.
        case ZQSDB_STATEBSI_INPROG: {
            step.unchanged = false;
            wxString tooltip = ExpandTranslated(wxTRANSLATE("%P Agent%NBackup in progress"));
            step.blinkTooltip = tooltip;
            step.display = BackupHeader(_("Backup in Progress..."));
            step.display.tray = TrayDisplay{TrayIconIndex::Sync, tooltip};
            step.display.detail = BackupProgressDetail(bsi);
            step.display.deleteScheduleLink = HiddenDeleteScheduleLink();
            step.display.gauge = GaugeDisplay{true, true, ProgressGaugeValue(bsi.percent)};
            step.display.actionLink = LinkDisplay{_("Cancel Backup"), true, true, {}, {}};
            step.display.actionMode = ActionMode::CancelBackup;
            step.display.badSectorLink = HiddenBadSectorLink();
            return step;
        }
        case ZQSDB_STATEBSI_CANCEL: {
            step.unchanged = false;
            wxString tooltip = ExpandTranslated(wxTRANSLATE("%P Agent%NCancelling backup"));
            step.blinkTooltip = tooltip;
            step.display = BackupHeader(_("Cancelling Backup..."));
            step.display.tray = TrayDisplay{TrayIconIndex::Sync, tooltip};
            // Three breaks leave two blank lines between the date and the waiting message.
            step.display.detail = DateLine(bsi.lastsnapsec) + kNl + kNl + kNl +
                                  _("Cancelling Backup, please wait...");
            // The action link shows the cancelling label, disabled and bound to ActionMode::None.
            SetActionLink(step.display, _("Cancelling Backup..."), false, ActionMode::None);
            step.display.badSectorLink = HiddenBadSectorLink();
            return step;
        }
        case ZQSDB_STATEBSI_COMPLETED:
            // A completed row is told apart by bsitype; any type other than cancel, static or
            // protect is shown as a failure.
            switch (bsi.bsitype) {
                case ZQSDB_STATEBSITYPE_CANCEL:
                    return CancelledStep(rows);
                case ZQSDB_STATEBSITYPE_STATIC:
                    return OneTimeCompletedStep(rows);
                case ZQSDB_STATEBSITYPE_PROTECT:
                    return ProtectionCompletedStep(rows);
                default:
                    return FailedStep(rows);
            }
        case ZQSDB_STATEBSI_ERROR:
            return FailedStep(rows);
        default:
            return step;
    }
}

// For example, percent 42 and bytes 2048 give "Percent Done: 42%" followed by 1,048,576 bytes as
// FormatByteSize writes them.
wxString BackupProgressDetail(const DbBsiRow& bsi) {
    return DateLine(bsi.lastsnapsec) + kNl + TypeLine(bsi.bsitype) + kNl + kNl +
           _("Elapsed Time: ") + RowText(bsi.elapsed) + kNl + _("Remaining Time: ") +
           RowText(bsi.eta) + kNl + kNl + _("Percent Done: ") +
           wxString::Format("%u", static_cast<unsigned>(bsi.percent)) + "%" + _("        Data: ") +
           FormatByteSize(BytesSent(bsi));
}

int ProgressGaugeValue(std::uint32_t percent) {
    // Clamps in unsigned before the cast, so no value above 100 can turn into a larger or negative
    // int.
    return static_cast<int>(std::min<std::uint32_t>(percent, 100));
}

double BytesSent(const DbBsiRow& bsi) {
    // For example, 8,388,608 sectors give 4,294,967,296 bytes, held exactly in a double.
    return static_cast<double>(bsi.bytes) * 512.0;
}

}  // namespace kvagent
