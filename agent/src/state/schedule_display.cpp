/*
 * Builds the window display for a backup schedule from a ScheduleReading, in one of three cases:
 * invalid or unreadable, lapsed, or enabled. Each case chooses its own tooltip, subtitle, detail
 * and notice text. Only the enabled case replaces the alert banner, tray icon and notice icon with
 * the schedule ones. The rest is the same in all three cases: the header says the system is not
 * protected, the delete-schedule link is offered, and the gauge and the other links are hidden.
 */
#include "schedule_display.h"

#include <wx/intl.h>

#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

wxString ScheduleBlock(const ScheduleReading& reading, const wxString& status) {
    const wxString nl = "\n";
    // Any type other than "OTB", an empty one included, is shown as the continuous protection
    // backup.
    wxString type = reading.type == "OTB" ? _("Backup Type: One Time Backup")
                                          : _("Backup Type: Continuous Protection Backup");
    return _("Backup Schedule Information: ") + nl + nl + _("Schedule: ") + reading.dateText + nl +
           type + nl + status;
}

}  // namespace

StateDisplay ScheduleStateDisplay(const ScheduleReading& reading) {
    StateDisplay display;
    display.logLines.push_back("AGENT: DISPLAY_SCHEDULE_BACKUP_INFO");
    display.logLines.insert(display.logLines.end(), reading.logLines.begin(),
                            reading.logLines.end());
    // The alert pictures are the defaults; only the enabled branch replaces them.
    BannerPicture picture = BannerPicture::Alert;
    TrayIconIndex icon = TrayIconIndex::Alert;
    const char* tooltip = nullptr;
    wxString subtitle;
    wxString detail;
    const char* message = nullptr;
    BalloonIcon balloonIcon = BalloonIcon::Alert;
    // Validity is tested first, so an invalid reading is never shown as lapsed.
    if (!reading.valid) {
        // The tooltip and message stay untranslated keys here and go through ExpandTranslated when
        // the tray and the notice are filled in below.
        tooltip = wxTRANSLATE("%P Agent%NUnknown or Invalid Backup Schedule");
        subtitle = _("Unknown or Invalid Backup Schedule");
        detail = ExpandTranslated(wxTRANSLATE(
            "Unknown or Invalid Backup Schedule.%N%NUnable to read schedule information."));
        message = wxTRANSLATE(
            "Unknown or Invalid Backup Schedule.%N%NClick this message box for details.");
    } else if (reading.lapsed) {
        tooltip = wxTRANSLATE("%P Agent%NBackup Schedule Lapsed");
        subtitle = _("Backup Schedule Lapsed");
        detail = ScheduleBlock(reading, _("Status: Backup Schedule Lapsed"));
        message = wxTRANSLATE("Backup Schedule Lapsed.%N%NClick this message box for details.");
    } else {
        picture = BannerPicture::Schedule;
        icon = TrayIconIndex::Schedule;
        tooltip = wxTRANSLATE("%P Agent%NBackup Schedule Enabled");
        subtitle = _("Backup Schedule Enabled");
        detail = ScheduleBlock(reading, _("Status: Backup Schedule Enabled"));
        message = wxTRANSLATE("Backup Schedule Enabled.%N%NClick this message box for details.");
        balloonIcon = BalloonIcon::Schedule;
    }
    display.tray = TrayDisplay{icon, ExpandTranslated(tooltip)};
    display.header = HeaderDisplay{picture, _("System not Protected"), subtitle};
    display.detail = detail;
    // The link is enabled and shown in every case, the invalid one included, so an unreadable
    // schedule can still be deleted.
    display.deleteScheduleLink = LinkDisplay{_("Delete Schedule"), true, true, {}, {}};
    display.gauge = HiddenGauge();
    // The label is set, but the link is disabled and hidden, and with action mode None a click
    // does nothing.
    display.actionLink = LinkDisplay{_("Create Backup"), false, false, {}, {}};
    display.actionMode = ActionMode::None;
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
    display.menuLinksEnabled = true;
    display.balloon = BalloonNotice{ExpandTranslated(wxTRANSLATE("%P Agent: System not Protected")),
                                    ExpandTranslated(message), balloonIcon, 10};
    // Stopping the timer keeps this notice from being repeated every two hours.
    display.balloonTimer = BalloonTimerAction::Stop;
    return display;
}

}  // namespace kvagent
