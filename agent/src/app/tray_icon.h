// The agent's icon in the notification area and its popup menu.
#pragma once

#include <wx/taskbar.h>

class wxMenu;

namespace kvagent {

struct AgentState;
struct TrayIconShown;

// Menu ids of the tray menu.
enum TrayMenuId {
    kTrayOpen = 10001,
    kTrayChangeLanguage = 10002,
    kTraySaveDiagnostics = 10003,
    kTrayExit = 10004,
};

class AgentTrayIcon : public wxTaskBarIcon {
public:
    // `state` outlives the icon: its menu enables and waits on the agent's
    // idleness.
    explicit AgentTrayIcon(AgentState& state);
    ~AgentTrayIcon() override;

protected:
    wxMenu* CreatePopupMenu() override;

private:
    void OnTrayOpen(wxCommandEvent& event);
    void OnTrayChangeLanguage(wxCommandEvent& event);
    void OnTraySaveDiagnostics(wxCommandEvent& event);
    void OnTrayExit(wxCommandEvent& event);
    // Exit now, or once the agent is idle again.
    void ChooseExit();
    // Exit as the menu gives it: asks, then ends the agent.
    void ExitAgent();
    // An Exit chosen while a box, dialog or command of the agent runs is
    // carried out once the agent is idle again.
    void OnIdleWithExitPending(wxIdleEvent& event);
    void OnTrayClick(wxTaskBarIconEvent& event);

    // A box, dialog or command of the agent is running.
    bool AgentBusy() const;

    AgentState& state_;
    bool exitPending_ = false;
};

// The state icons 0 to 7 of the resource folder, with the tooltip; 8 removes
// the icon (true whatever the removal gave); any other index does nothing and
// gives false. Setting counts only when the tray host is there; `shown` keeps
// what was last set.
bool SetTrayIcon(wxTaskBarIcon& tray, TrayIconShown& shown, int index, const wxString& tooltip);

// The file of a state icon, relative to the working folder; empty for others.
const char* TrayIconFile(int index);

}  // namespace kvagent
