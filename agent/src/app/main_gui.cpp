/*
 * Builds the main window and runs its timers, notices and state displays. The constructor first
 * creates the tray icon and timers and tries to set the tray icon, then creates the window, binds
 * the events and builds the controls. A failed tray icon makes the window destroy itself before
 * the runner connect starts. Each notice shown from a state display is also stored as the pending
 * notice in the shared state, and the timers re-show that pending notice. The destructor clears
 * the link before releasing anything, so worker threads stop reaching the window.
 */
#include "main_gui.h"

#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wxwin/machine_time.h>

#include "agent_app.h"
#include "agent_events.h"
#include "agent_log.h"
#include "agent_state.h"
#include "balloon_notice.h"
#include "heartbeat_thread.h"
#include "runner_link_state.h"
#include "status_texts.h"
#include "text_helpers.h"
#include "tray_icon.h"
#include "worker_threads_state.h"

namespace kvagent {
namespace {

constexpr unsigned kTrayFirstTryDelayMs = 3000;
// Worst case: 1,001 pauses of 20 ms is 20.02 s, on top of the 3 s first delay, all spent blocking
// the GUI thread before the window exists.
constexpr int kTrayTries = 1001;
constexpr unsigned kTrayTryPauseMs = 20;
// 7,200,000 ms is two hours.
constexpr unsigned kBalloonRepeatMs = 7200000;

}  // namespace

MainGui::MainGui(AgentState& state, wxWindow* parent, wxWindowID id, const wxString& caption,
                 const wxPoint& position, const wxSize& size, long style)
    : state_(state),
      link_(std::make_shared<WindowLink>(this)),
      runnerLink_(std::make_unique<RunnerLinkState>()),
      workers_(std::make_unique<WorkerThreadsState>()) {
    InitMainWindow();
    Create(parent, id, caption, position, size, style);
    BindAgentEvents();
    CreateControls();
    // Centred on the screen at the size the caller gave (not fitted).
    if (!IsBeingDeleted()) {
        CentreOnScreen(wxBOTH);
    }
}

MainGui::~MainGui() {
    // Threads that still run reach nothing from here on.
    link_->Clear();
    WriteAgentLog("AGENT: DELETE_MEMORY_OBJECTS");
    trayIcon_.reset();
    timerBalloon_.reset();
    timerLog_.reset();
    runnerLink_.reset();
    // The schedule the window read goes with it: the end of the session
    // finds none lapsed.
    state_.schedule = ScheduleSeen{};
}

void MainGui::BindAgentEvents() {
    Bind(wxEVT_CLOSE_WINDOW, &MainGui::OnMainWindowClose, this);
    Bind(wxEVT_HYPERLINK, &MainGui::OnBackupLink, this, kIdBackupLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnSettingsLink, this, kIdSettingsLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnOptionsLink, this, kIdOptionsLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnAboutLink, this, kIdAboutLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnPauseSync, this, kIdPauseSyncLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnResumeSync, this, kIdResumeSyncLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnActionLink, this, kIdActionLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnBadSectorLink, this, kIdBadSectorLink);
    Bind(wxEVT_HYPERLINK, &MainGui::OnDeleteSchedule, this, kIdDeleteScheduleLink);
    Bind(AgentEvtReshowBalloon, &MainGui::OnReshowBalloon, this);
    Bind(AgentEvtStartCib, &MainGui::OnStartCib, this);
    Bind(AgentEvtRestartBalloonTimer, &MainGui::OnRestartBalloonTimer, this);
    Bind(AgentEvtServiceReady, &MainGui::OnServiceReady, this);
    Bind(AgentEvtServiceLost, &MainGui::OnServiceLost, this);
    Bind(AgentEvtUngracefulShutdown, &MainGui::OnUngracefulShutdown, this);
    Bind(AgentEvtCibState, &MainGui::OnCibState, this);
}

void MainGui::InitMainWindow() {
    trayIcon_ = std::make_unique<AgentTrayIcon>(state_);
    timerBalloon_ = std::make_unique<kv::wxwin::MachineTimer>([this] { OnBalloonTimer(); });
    timerLog_ = std::make_unique<kv::wxwin::MachineTimer>([this] { OnBalloonTimer(); });
    kv::wxwin::SleepMachineMs(kTrayFirstTryDelayMs);
    bool set = false;
    for (int attempt = 0; attempt < kTrayTries && !set; ++attempt) {
        set = SetTrayIcon(*trayIcon_, state_.trayShown, 0,
                          ExpandTranslated(wxTRANSLATE("%P Agent%NLoading Agent")));
        // The pause also follows the try that succeeds.
        kv::wxwin::SleepMachineMs(kTrayTryPauseMs);
    }
    if (!set) {
        ShowAgentBox(state_, _("Unable to set icon on taskbar."),
                     ExpandTranslated(wxTRANSLATE("%P Agent: Warning")), wxOK | wxICON_WARNING);
        // CreateControls reads this flag to end the agent.
        state_.trayIconFailed = 1;
    }
}

void MainGui::CreateControls() {
    controls_ = BuildMainWindowControls(*this);
    // The window destroys itself here, so ConnectTaskApp is never reached.
    if (state_.trayIconFailed == 1) {
        WriteAgentLog("AGENT: SYSTRAY_ICON_ERR");
        WriteAgentLog("AGENT: AGENT_EXIT");
        Destroy();
        return;
    }
    ShowLoadingDisplay(*this, controls_);
    // The connect goes on from the event loop; its end starts the heartbeat
    // thread, or shows the link error.
    ConnectTaskApp();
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
    // The null check also covers a timer that has already been released.
    if (timerBalloon_ != nullptr && timerBalloon_->IsRunning()) {
        WriteAgentLog("AGENT: NOTIFY_MSGBOX_STOP");
        timerBalloon_->Stop();
    }
}

void MainGui::StartLogTimer(unsigned intervalMs) {
    timerLog_->Start(intervalMs);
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
    // The icon code goes in as the request's flags. The request is local, and the notice window it
    // opens outlives it.
    notice::NotificationMessage request(state_.notices, title, message, this, iconCode);
    request.Show(timeout);
}

void MainGui::RestartBalloonTimer() {
    // Stopping first means the two-hour period always counts from now.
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

void MainGui::ShowStateDisplay(const StateDisplay& display) {
    for (DisplayStep step : DisplayStepsOf(display)) {
        switch (step) {
            case DisplayStep::LogLines:
                for (const wxString& line : display.logLines) {
                    WriteAgentLog(line);
                }
                break;
            case DisplayStep::Tray:
                SetTrayIcon(*trayIcon_, state_.trayShown, static_cast<int>(display.tray->icon),
                            display.tray->tooltip);
                break;
            case DisplayStep::Window:
                ApplyStateDisplay(controls_, display);
                break;
            case DisplayStep::ActionMode:
                state_.actionLinkMode = static_cast<int>(*display.actionMode);
                break;
            case DisplayStep::AlertBox:
                ShowAgentBox(state_, display.alertBox->text, display.alertBox->caption,
                             display.alertBox->style);
                break;
            case DisplayStep::Balloon: {
                const BalloonNotice& balloon = *display.balloon;
                // Stored before showing so that both timers re-show this same notice later.
                state_.notices.pending =
                    notice::PendingNotice{balloon.title, balloon.message,
                                          static_cast<int>(balloon.icon), balloon.timeoutSeconds};
                ShowBalloon(balloon.title, balloon.message, static_cast<int>(balloon.icon),
                            balloon.timeoutSeconds);
                break;
            }
            case DisplayStep::BalloonTimer:
                ApplyBalloonTimer(display.balloonTimer);
                break;
        }
    }
}

void MainGui::ApplyBalloonTimer(BalloonTimerAction action) {
    switch (action) {
        case BalloonTimerAction::Keep:
            break;
        case BalloonTimerAction::Start:
            // Unlike Restart, this starts without stopping a running timer first and logs no stop
            // line.
            WriteAgentLog("AGENT: NOTIFY_MSGBOX_START");
            timerBalloon_->Start(kBalloonRepeatMs);
            break;
        case BalloonTimerAction::Restart:
            RestartBalloonTimer();
            break;
        case BalloonTimerAction::Stop:
            StopBalloonTimer();
            break;
    }
}

void MainGui::RefreshAgentLabels() {
    WriteAgentLog("AGENT: GET_CLIENTNAME_KORVANE_IP");
    ZQSDB_DBHANDLE database = state_.database;
    DbConfigRow config{};
    // A missing database or a nonzero read result leaves the labels as they were.
    if (database == nullptr || ZQSDB_getconfig(database, &config) != 0) {
        return;
    }
    AgentLabels labels = AgentLabelsOf(config.client, config.server);
    ShowAgentLabels(controls_, labels.name, labels.server);
}

void MainGui::OnBalloonTimer() {
    // Both timers show the pending notice again, unless one is on screen.
    if (state_.notices.visible != 0) {
        return;
    }
    const notice::PendingNotice& pending = state_.notices.pending;
    ShowBalloon(pending.title, pending.message, pending.iconCode, pending.timeout);
}

}  // namespace kvagent
