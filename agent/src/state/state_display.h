// What one state display changes in the main window, worked out apart from
// the widgets: the state logic fills it, the window applies it in its fixed
// order (log lines, tray icon, header, detail, links and gauge, menu links,
// notice). A member left empty means "leave as it is".
#pragma once

#include <wx/defs.h>
#include <wx/string.h>

#include <optional>
#include <vector>

namespace kvagent {

// The tray icon set, by index (resource/systray_<name>.ico).
enum class TrayIconIndex : int {
    Server = 0,
    Inactive = 1,
    Active = 2,
    Pause = 3,
    Alert = 4,
    Sync = 5,
    SyncBlink = 6,
    Schedule = 7,
};

// The banner pictures of the window's header.
enum class BannerPicture {
    Loading,
    NotProtected,
    Protected,
    Alert,
    Paused,
    Synchronizing,
    Backup,
    Schedule,
};

// Icon codes of the balloon notices.
enum class BalloonIcon : int {
    Active = 1000,
    Inactive = 1001,
    Alert = 1003,
    Sync = 1004,
    Schedule = 1007,
};

// What the action link does when clicked.
enum class ActionMode : int {
    None = 0,
    CancelBackup = 1,
    CancelProtection = 2,
    Configure = 3,
    CreateBackup = 4,
};

struct LinkColour {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
    bool operator==(const LinkColour&) const = default;
};

inline constexpr LinkColour kGreyLink{192, 192, 192};
inline constexpr LinkColour kBlueLink{0, 0, 255};
inline constexpr LinkColour kDimLink{150, 150, 150};

struct LinkDisplay {
    wxString label;
    bool enabled = false;
    bool shown = false;
    std::optional<LinkColour> normalColour;
    std::optional<LinkColour> visitedColour;
    bool operator==(const LinkDisplay&) const = default;
};

struct GaugeDisplay {
    bool enabled = false;
    bool shown = false;
    std::optional<int> value;
    bool operator==(const GaugeDisplay&) const = default;
};

struct TrayDisplay {
    TrayIconIndex icon = TrayIconIndex::Server;
    wxString tooltip;
};

struct HeaderDisplay {
    BannerPicture picture = BannerPicture::Loading;
    wxString title;
    wxString subtitle;
};

struct BalloonNotice {
    wxString title;
    wxString message;
    BalloonIcon icon = BalloonIcon::Inactive;
    int timeoutSeconds = 10;
};

// What becomes of the two-hour notice timer after the display.
enum class BalloonTimerAction {
    Keep,     // untouched
    Start,    // started (again) at two hours, repeating
    Restart,  // stopped when running, then started as above
    Stop,     // stopped when running
};

// A box the display raises after it is drawn, before its notice (the
// initialization error).
struct AlertBox {
    wxString caption;
    wxString text;
    long style = wxOK | wxICON_WARNING;
};

struct StateDisplay {
    std::vector<wxString> logLines;
    std::optional<TrayDisplay> tray;
    std::optional<HeaderDisplay> header;
    std::optional<wxString> detail;
    std::optional<LinkDisplay> deleteScheduleLink;
    std::optional<GaugeDisplay> gauge;
    std::optional<LinkDisplay> actionLink;
    std::optional<ActionMode> actionMode;
    std::optional<LinkDisplay> badSectorLink;
    std::optional<LinkDisplay> pauseSyncLink;
    std::optional<LinkDisplay> resumeSyncLink;
    // EnableMenuLinks after the panel is laid out.
    std::optional<bool> menuLinksEnabled;
    std::optional<AlertBox> alertBox;
    // Stored as the pending notice and shown.
    std::optional<BalloonNotice> balloon;
    BalloonTimerAction balloonTimer = BalloonTimerAction::Keep;
};

// The steps that bring a display to the window and the user, in the order
// they are taken: the box is answered before the notice comes.
enum class DisplayStep { LogLines, Tray, Window, ActionMode, AlertBox, Balloon, BalloonTimer };

inline std::vector<DisplayStep> DisplayStepsOf(const StateDisplay& display) {
    std::vector<DisplayStep> steps = {DisplayStep::LogLines};
    if (display.tray) {
        steps.push_back(DisplayStep::Tray);
    }
    steps.push_back(DisplayStep::Window);
    if (display.actionMode) {
        steps.push_back(DisplayStep::ActionMode);
    }
    if (display.alertBox) {
        steps.push_back(DisplayStep::AlertBox);
    }
    if (display.balloon) {
        steps.push_back(DisplayStep::Balloon);
    }
    if (display.balloonTimer != BalloonTimerAction::Keep) {
        steps.push_back(DisplayStep::BalloonTimer);
    }
    return steps;
}

}  // namespace kvagent
