/*
 * Builds the agent's hidden main window: the constructor first makes the tray icon and two
 * machine-clock timers and waits for the tray icon to take, and only then creates the dialog,
 * binds its close box and builds its controls. When no tray icon took, CreateControls logs the
 * failure and destroys the window instead of showing the loading display. Bringing the window up
 * stops the balloon timer, and RestartBalloonTimer starts it again; each tick reshows the notice
 * held in notice::PendingBalloon.
 */
#include "main_gui.h"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wxwin/machine_time.h>

#include "agent_app.h"
#include "agent_log.h"
#include "agent_state.h"
#include "balloon_notice.h"
#include "text_helpers.h"
#include "tray_icon.h"

namespace kvagent {
namespace {

constexpr unsigned kTrayFirstTryDelayMs = 3000;
constexpr int kTrayTries = 1001;
constexpr unsigned kTrayTryPauseMs = 20;
constexpr unsigned kBalloonRepeatMs = 7200000;

}  // namespace

MainGui::MainGui(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& position,
                 const wxSize& size, long style) {
    // Runs before Create, so TrayIconFailed is already set when CreateControls checks it.
    InitMainWindow();
    Create(parent, id, caption, position, size, style);
    Bind(wxEVT_CLOSE_WINDOW, &MainGui::OnClose, this);
    CreateControls();
}

MainGui::~MainGui() {
    WriteAgentLog("AGENT: DELETE_MEMORY_OBJECTS");
    trayIcon_.reset();
    timerBalloon_.reset();
    timerLog_.reset();
}

void MainGui::InitMainWindow() {
    trayIcon_ = std::make_unique<AgentTrayIcon>();
    // Both timers capture this, so they must not fire after the window is gone; the destructor
    // resets them explicitly.
    timerBalloon_ = std::make_unique<kv::wxwin::MachineTimer>([this] { OnBalloonTimer(); });
    timerLog_ = std::make_unique<kv::wxwin::MachineTimer>([this] { OnBalloonTimer(); });
    // Blocks the constructing thread: at worst 3000 ms plus 1001 tries × 20 ms, about 23 s, plus
    // the time each SetTrayIcon call takes.
    kv::wxwin::SleepMachineMs(kTrayFirstTryDelayMs);
    bool set = false;
    for (int attempt = 0; attempt < kTrayTries && !set; ++attempt) {
        set = SetTrayIcon(*trayIcon_, 0, ExpandTranslated(wxTRANSLATE("%P Agent%NLoading Agent")));
        kv::wxwin::SleepMachineMs(kTrayTryPauseMs);
    }
    if (!set) {
        ShowAgentBox(_("Unable to set icon on taskbar."),
                     ExpandTranslated(wxTRANSLATE("%P Agent: Warning")), wxOK | wxICON_WARNING);
        TrayIconFailed = 1;
    }
}

void MainGui::CreateControls() {
    controls_ = BuildMainWindowControls(*this);
    // A failed tray icon ends start-up here: the controls are built but the loading display is
    // never shown.
    if (TrayIconFailed == 1) {
        WriteAgentLog("AGENT: SYSTRAY_ICON_ERR");
        WriteAgentLog("AGENT: AGENT_EXIT");
        Destroy();
        return;
    }
    ShowLoadingDisplay(*this, controls_);
}

void MainGui::OnClose(wxCloseEvent& event) {
    // The close box only hides the window: the agent lives on in the tray,
    // and a session's end asking the window to close is not refused by it.
    (void)event;
    Hide();
}

void MainGui::BringUp() {
    StopBalloonTimer();
    if (IsIconized()) {
        Iconize(false);
    }
    SetFocus();
    Raise();
    Show();
}

void MainGui::StopBalloonTimer() {
    // The null check keeps the call harmless once the destructor has reset the timer.
    if (timerBalloon_ != nullptr && timerBalloon_->IsRunning()) {
        WriteAgentLog("AGENT: NOTIFY_MSGBOX_STOP");
        timerBalloon_->Stop();
    }
}

void MainGui::StopLogTimer() {
    if (timerLog_ != nullptr && timerLog_->IsRunning()) {
        WriteAgentLog("AGENT: ROTATELOG_TIMER_STOP");
        timerLog_->Stop();
    }
}

// Balloon notices.

void MainGui::ShowBalloon(const wxString& title, const wxString& message, int iconCode,
                          int timeout) {
    notice::NotificationMessage request(title, message, this, iconCode);
    request.Show(timeout);
}

void MainGui::RestartBalloonTimer() {
    // Stopping first logs the stop line and makes the repetition count its full period from now.
    StopBalloonTimer();
    WriteAgentLog("AGENT: NOTIFY_MSGBOX_START");
    timerBalloon_->Start(kBalloonRepeatMs);
}

bool MainGui::BalloonTimerRunning() const {
    return timerBalloon_ != nullptr && timerBalloon_->IsRunning();
}

bool MainGui::LogTimerRunning() const {
    return timerLog_ != nullptr && timerLog_->IsRunning();
}

void MainGui::OnBalloonTimer() {
    // Both timers show the pending notice again, unless one is on screen.
    if (notice::BalloonVisible != 0) {
        return;
    }
    const notice::PendingNotice& pending = notice::PendingBalloon;
    ShowBalloon(pending.title, pending.message, pending.iconCode, pending.timeout);
}

}  // namespace kvagent
