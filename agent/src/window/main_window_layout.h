// The main window's controls: built top to bottom (masthead, menu, agent
// labels, status box, detail box), the loading display they start with, and
// the application of a state display to them.
#pragma once

#include <wx/string.h>

#include "state_display.h"

class wxBoxSizer;
class wxDialog;
class wxGauge;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;

namespace kvagent {

class ColouredLink;

// The window's ids of its controls.
enum MainWindowId : int {
    kIdDetailPanel = 10001,
    kIdStatusPanel = 10003,
    kIdDetailText = 10005,
    kIdActionLink = 10006,
    kIdMenuPanel = 10008,
    kIdBackupLink = 10009,
    kIdSettingsLink = 10010,
    kIdProgressGauge = 10012,
    kIdOptionsLink = 10019,
    kIdAboutLink = 10020,
    kIdSubtitleText = 10023,
    kIdBadSectorLink = 10027,
    kIdPauseSyncLink = 10030,
    kIdTitleText = 10043,
    kIdResumeSyncLink = 10046,
    kIdDeleteScheduleLink = 10053,
};

// Non-owning: the toolkit owns the controls with the window.
struct MainWindowControls {
    ColouredLink* linkBackup = nullptr;
    ColouredLink* linkSettings = nullptr;
    ColouredLink* linkOptions = nullptr;
    ColouredLink* linkAbout = nullptr;
    wxStaticText* labelAgentName = nullptr;
    wxStaticText* valueAgentName = nullptr;
    wxStaticText* labelServerAddress = nullptr;
    wxStaticText* valueServerAddress = nullptr;
    wxPanel* panelStatus = nullptr;
    wxStaticBitmap* pictureBanner = nullptr;
    wxBoxSizer* sizerHeader = nullptr;
    wxStaticText* textTitle = nullptr;
    wxStaticText* textSubtitle = nullptr;
    wxPanel* panelDetail = nullptr;
    wxStaticText* textDetail = nullptr;
    wxGauge* gaugeProgress = nullptr;
    ColouredLink* linkPauseSync = nullptr;
    ColouredLink* linkResumeSync = nullptr;
    ColouredLink* linkAction = nullptr;
    ColouredLink* linkBadSector = nullptr;
    ColouredLink* linkDeleteSchedule = nullptr;
    // The detail box's rows of links: the sync links with the action link,
    // Bad Sector Warning with Delete Schedule.
    wxBoxSizer* sizerSyncRow = nullptr;
    wxBoxSizer* sizerScheduleRow = nullptr;
};

// Builds the controls into the window (its size stays as given).
MainWindowControls BuildMainWindowControls(wxDialog& window);

// The display the window starts with, menu links greyed.
void ShowLoadingDisplay(wxDialog& window, MainWindowControls& controls);

// Backup, Settings and Options together: black and enabled, or grey and
// disabled. About is never switched.
void EnableMenuLinks(MainWindowControls& controls, bool enable);

// The agent name and the server address.
void ShowAgentLabels(MainWindowControls& controls, const wxString& name, const wxString& server);

// The widget part of a state display: banner, title and subtitle, detail,
// the links and the gauge, the panel laid out, then the menu links. The
// tray, the log, the notice and the timer are the window's.
void ApplyStateDisplay(MainWindowControls& controls, const StateDisplay& display);

}  // namespace kvagent
