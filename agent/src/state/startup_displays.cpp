/*
 * Builds the start-up displays from three shared builders: a loading error (runner or service not
 * reached), an initialization error (database or start-up check) and a not-protected display
 * (recovered system or disk change). Each builder fills the drawn state, resets the links and
 * gauge through HideDetailControls and sets the box. The loading-error and not-protected builders
 * also set a notice; an initialization error gets one only when StartupCheckErrorDisplay adds it.
 * The public functions only choose the texts.
 */
#include "startup_displays.h"

#include <wx/intl.h>

#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// The caption of every box and of the loading-error notice.
wxString AlertCaption() {
    return ExpandTranslated(wxTRANSLATE("%P Agent: Alert"));
}

// The links and gauge as every start-up display leaves them; the action
// link is emptied unless the display offers it.
void HideDetailControls(StateDisplay& display) {
    display.deleteScheduleLink = HiddenDeleteScheduleLink();
    display.gauge = HiddenGauge();
    // The label is emptied and the link disabled and hidden; the not-protected builder replaces it
    // afterwards.
    display.actionLink = LinkDisplay{wxString(), false, false, {}, {}};
    display.badSectorLink = HiddenBadSectorLink();
    display.pauseSyncLink = HiddenPauseSyncLink();
    display.resumeSyncLink = HiddenResumeSyncLink();
}

// The runner and the service: the same alert, told apart by the subtitle
// and the detail.
StartupDisplay LoadingErrorDisplay(const wxString& subtitle, const wxString& detail) {
    StartupDisplay startup;
    StateDisplay& display = startup.drawn;
    display.tray = TrayDisplay{TrayIconIndex::Alert,
                               ExpandTranslated(wxTRANSLATE("%P Agent%NLoading Agent Error"))};
    display.header = HeaderDisplay{BannerPicture::Alert, _("Loading Agent Error"), subtitle};
    display.detail = detail;
    HideDetailControls(display);
    // Both error builders disable the menu links, and the not-protected builder enables them.
    display.menuLinksEnabled = false;
    // The box repeats the detail text word for word.
    startup.box = AlertBox{AlertCaption(), detail};
    startup.notice = BalloonNotice{
        AlertCaption(),
        ExpandTranslated(
            wxTRANSLATE("Loading Agent error.%N%NClick this message box for details.")),
        BalloonIcon::Alert, 10};
    return startup;
}

StartupDisplay InitializationErrorDisplay(const wxString& subtitle, const wxString& detail) {
    StartupDisplay startup;
    StateDisplay& display = startup.drawn;
    display.tray = TrayDisplay{TrayIconIndex::Alert,
                               ExpandTranslated(wxTRANSLATE("%P Agent%NInitialization Error"))};
    display.header = HeaderDisplay{BannerPicture::Alert, _("Initialization Error"), subtitle};
    display.detail = detail;
    HideDetailControls(display);
    display.menuLinksEnabled = false;
    // No notice is set here, so the database error shows only its box, and the start-up check
    // error adds its own notice.
    startup.box = AlertBox{AlertCaption(), detail};
    return startup;
}

// Recovered system and disk change: not protected, the action link opens the
// settings.
StartupDisplay NotProtectedStartupDisplay(const wxString& tooltip, const wxString& subtitle,
                                          const wxString& detail, const wxString& actionLabel,
                                          const wxString& boxText, const wxString& noticeText) {
    StartupDisplay startup;
    StateDisplay& display = startup.drawn;
    display.tray = TrayDisplay{TrayIconIndex::Inactive, tooltip};
    display.header =
        HeaderDisplay{BannerPicture::NotProtected, _("System not Protected"), subtitle};
    display.detail = detail;
    // HideDetailControls must come before the action link is set, because it empties that link and
    // would otherwise hide it again.
    HideDetailControls(display);
    display.actionLink = LinkDisplay{actionLabel, true, true, {}, {}};
    // With Configure as the mode, a click on the action link opens the settings.
    display.actionMode = ActionMode::Configure;
    display.menuLinksEnabled = true;
    startup.box = AlertBox{AlertCaption(), boxText};
    // The notice uses the inactive icon, matching the inactive tray icon above.
    startup.notice = BalloonNotice{ExpandTranslated(wxTRANSLATE("%P Agent: System not Protected")),
                                   noticeText, BalloonIcon::Inactive, 10};
    return startup;
}

}  // namespace

StartupDisplay RunnerLinkErrorDisplay() {
    return LoadingErrorDisplay(
        _("Connection to Schedule Service failed"),
        ExpandTranslated(wxTRANSLATE(
            "Connection to Schedule Service failed.%N%NPlease restart %P Agent and try again.")));
}

StartupDisplay ServiceLostDisplay() {
    return LoadingErrorDisplay(
        _("Connection to Windows Service failed"),
        ExpandTranslated(wxTRANSLATE(
            "Connection to Windows Service failed.%N%NPlease restart computer and try again.")));
}

StartupDisplay DatabaseOpenErrorDisplay() {
    return InitializationErrorDisplay(
        _("Database init error"),
        ExpandTranslated(wxTRANSLATE(
            "Database Initialization Error.%N%NPlease restart %P Agent and try again.")));
}

StartupDisplay StartupCheckErrorDisplay() {
    StartupDisplay startup = InitializationErrorDisplay(
        _("Unable to perform startup check"),
        ExpandTranslated(wxTRANSLATE(
            "Unable to perform startup check.%N%NPlease restart %P Agent and try again.")));
    // Unlike the other notices, its title is the plain agent name and not the alert caption.
    startup.notice = BalloonNotice{
        ExpandTranslated(wxTRANSLATE("%P Agent")),
        ExpandTranslated(
            wxTRANSLATE("Initialization Error%N%NClick this message box for details.")),
        BalloonIcon::Alert, 10};
    return startup;
}

StartupDisplay RecoveredSystemDisplay(bool schedulesRemoved) {
    // schedulesRemoved changes only the detail; the tooltip, box and notice texts are the same
    // either way.
    const wxString detail =
        schedulesRemoved
            ? ExpandTranslated(wxTRANSLATE(
                  "This is a %P recovered system, all schedule disabled.%N%NPlease re-configure "
                  "%P Agent.%NClick Settings or the link below."))
            : ExpandTranslated(
                  wxTRANSLATE("This is a %P recovered system.%N%NPlease re-configure %P "
                              "Agent.%NClick Settings or the link below."));
    // Arguments in order: tooltip, subtitle, detail, action label, box text and notice text.
    return NotProtectedStartupDisplay(
        ExpandTranslated(wxTRANSLATE("%P Agent%NSystem not Protected%NRecovered System Detected")),
        _("Recovered system detected"), detail, ExpandTranslated(wxTRANSLATE("Configure %P Agent")),
        ExpandTranslated(
            wxTRANSLATE("%P recovered system detected.%N%NPlease create a new backup.")),
        ExpandTranslated(
            wxTRANSLATE("%P recovered system detected.%N%NClick this message box for details.")));
}

StartupDisplay DiskChangeDisplay(bool schedulesRemoved) {
    const wxString detail =
        schedulesRemoved
            ? ExpandTranslated(wxTRANSLATE(
                  "Disk configuration changes detected, all schedule disabled.%N%NPlease "
                  "re-select disk(s) to backup.%NClick Settings or the link below."))
            : ExpandTranslated(
                  wxTRANSLATE("Disk configuration changes detected.%N%NPlease re-select "
                              "disk(s) to backup.%NClick Settings or the link below."));
    // The action label has no %P, so it is translated with _() directly.
    return NotProtectedStartupDisplay(
        ExpandTranslated(
            wxTRANSLATE("%P Agent%NSystem not Protected%NDisk configuration changes detected")),
        _("Disk configuration changed"), detail, _("Re-select disk(s) to backup"),
        ExpandTranslated(
            wxTRANSLATE("Disk configuration changes detected.%N%NPlease create a new backup.")),
        ExpandTranslated(wxTRANSLATE(
            "Disk configuration changes detected.%N%NClick this message box for details.")));
}

}  // namespace kvagent
