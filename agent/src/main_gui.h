// The agent's main window: created hidden at start-up, it owns the tray icon
// and the two repeating timers; its close box only hides it.
#pragma once

#include <wx/dialog.h>

#include <memory>

#include "main_window_layout.h"

namespace kv::wxwin {
class MachineTimer;
}

namespace kvagent {

class AgentTrayIcon;

class MainGui : public wxDialog {
public:
    MainGui(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& position,
            const wxSize& size, long style);
    ~MainGui() override;

    // Restores, focuses, raises and shows the window; stops the two-hourly
    // repetition of the last notice.
    void BringUp();
    // Each logs its line and stops its timer when it runs.
    void StopBalloonTimer();
    void StopLogTimer();

    AgentTrayIcon* TrayIcon() { return trayIcon_.get(); }

    // Balloon notices: shows one (a timeout in seconds, 0: until clicked);
    // restarts the two-hourly repetition of the pending notice, which shows
    // it again while none is on screen.
    void ShowBalloon(const wxString& title, const wxString& message, int iconCode, int timeout);
    void RestartBalloonTimer();
    bool BalloonTimerRunning() const;
    bool LogTimerRunning() const;

private:
    // Waits 3 s, then tries 1,001 times, 20 ms apart, to set the first tray
    // icon; warns and marks the failure when none took.
    void InitMainWindow();
    void CreateControls();
    void OnClose(wxCloseEvent& event);
    void OnBalloonTimer();

    std::unique_ptr<AgentTrayIcon> trayIcon_;
    std::unique_ptr<kv::wxwin::MachineTimer> timerBalloon_;
    std::unique_ptr<kv::wxwin::MachineTimer> timerLog_;
    MainWindowControls controls_;
};

}  // namespace kvagent
