// The agent's main window: created hidden at start-up, it owns the tray icon,
// the two repeating timers, the link to the schedule runner and the worker
// threads, and handles the agent's own events. Its close box only hides it.
//
// The window's work is split by concern, one source file each:
//   main_gui.cpp              build, timers, notices, state displays, labels
//   main_gui_runner_link.cpp  the schedule runner's socket and its messages
//   main_gui_startup.cpp      the start-up check and the service link
//   main_gui_threads.cpp      the worker threads and the threads' events
//   main_gui_state.cpp        the main state and the protection refresh
//   main_gui_commands.cpp     the links: backup, schedule, cancel, pause,
//                             resume, settings, options, about, bad sector
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <memory>

#include "main_window_layout.h"
#include "state_display.h"
#include "window_link.h"

class wxCommandEvent;
class wxHyperlinkEvent;

namespace kv::wxwin {
class MachineTimer;
}

namespace kvagent {

class AgentTrayIcon;
class HeartBeatThread;
struct AgentState;
struct RunnerLinkState;
struct WorkerThreadsState;

// The kinds of StartWorkerThread.
enum class WorkerKind : int { Bsi = 0, Cib = 1, HeartBeat = 2 };

class MainGui : public wxDialog {
public:
    // `state` is the agent's (the application's), which outlives the window.
    MainGui(AgentState& state, wxWindow* parent, wxWindowID id, const wxString& caption,
            const wxPoint& position, const wxSize& size, long style);
    ~MainGui() override;

    // The agent's state the window shows and changes.
    AgentState& State() { return state_; }

    // Restores, focuses, raises and shows the window; stops the two-hourly
    // repetition of the last notice.
    void BringUp();
    // Each logs its line and stops its timer when it runs.
    void StopBalloonTimer();
    void StartLogTimer(unsigned intervalMs);
    void StopLogTimer();

    AgentTrayIcon* TrayIcon() { return trayIcon_.get(); }
    MainWindowControls& Controls() { return controls_; }
    // What worker threads hold to reach this window.
    const WindowLinkPtr& Link() const { return link_; }

    // Balloon notices: shows one (a timeout in seconds, 0: until clicked);
    // restarts the two-hourly repetition of the pending notice, which shows
    // it again while none is on screen.
    void ShowBalloon(const wxString& title, const wxString& message, int iconCode, int timeout);
    void RestartBalloonTimer();
    bool BalloonTimerRunning() const;
    bool LogTimerRunning() const;

    // A state display, whole, in the order of DisplayStepsOf: its log lines,
    // the tray icon and tooltip, the widgets and menu links, its alert box
    // (answered first), the pending notice shown, the two-hour timer. GUI
    // thread.
    void ShowStateDisplay(const StateDisplay& display);
    // The agent name and server address from the config row ("Not
    // Configured" while either is unset); a failed read keeps the labels.
    void RefreshAgentLabels();

    // Starts a worker thread of the kind: 0 when it runs (or one of the kind
    // already runs where only one may), 1 when it could not be started.
    int StartWorkerThread(WorkerKind kind);

    // --- The schedule runner's link (main_gui_runner_link.cpp) ---
    // Starts connecting to the runner (21 tries, 10 machine seconds apart)
    // without holding the GUI thread; true when the link is already up.
    // The window build's connect ends by starting the heartbeat thread, or
    // with the link error once every try failed.
    bool ConnectTaskApp();
    // Sends a 6-byte message to the runner (0x50: reload the schedule
    // files). Without a link it reconnects first and sends the message once
    // connected; false when it was not sent now (no link, or the send failed).
    bool SendRunnerMessage(unsigned char code);

    // --- The start-up check (main_gui_startup.cpp) ---
    void ShowTaskAppLinkError();
    // 0 passed, 1 recovered system, 2 disk configuration changed, 3 the
    // state rows could not be read.
    int InitStateCheck();
    // Starts the service probe (heartbeat_thread.h); 1 when it could not be
    // started.
    int StartHeartBeatThread();

    // --- The main state and protection (main_gui_state.cpp) ---
    // Reads the rows and shows the main state; starts ThreadBSI or
    // ThreadCIB where a backup or protection runs.
    void GetMainState();

    // --- The worker threads (main_gui_threads.cpp) ---
    // Asks ThreadCIB to end and waits for it, at most boundMs of machine
    // time, handling the GUI thread's events meanwhile; its refreshes still
    // queued are passed by. True when no ThreadCIB runs any more (none ran,
    // or it ended in time); idempotent.
    static constexpr std::uint32_t kCibStopBoundMs = 60000;
    bool StopCibThread(std::uint32_t boundMs = kCibStopBoundMs);
    // ThreadCIB runs (it may be ending after a stop).
    bool CibThreadRunning() const;
    // Ends every worker thread and waits for each, bounded (exit, end of
    // the session).
    void StopAllWorkerThreads();
    // While the GUI thread waits for a thread: the threads' calls to the
    // window and the drawing, no user input (wait_yield.h).
    void DispatchWhileWaiting();

private:
    void ApplyBalloonTimer(BalloonTimerAction action);
    // Waits 3 s, then tries 1,001 times, 20 ms apart, to set the first tray
    // icon; warns and marks the failure when none took.
    void InitMainWindow();
    void CreateControls();
    void BindAgentEvents();
    void OnBalloonTimer();

    // main_gui_runner_link.cpp
    void OnSocketEvent(wxEvent& event);
    void TryRunnerConnect();
    void OnRunnerConnectTryFailed();
    void OnRunnerConnectEnded(bool connected);
    void ReadTaskAppMessage();
    void OnRunnerMessage();
    bool WriteRunnerMessage(unsigned char code);
    // main_gui_startup.cpp
    void OnServiceReady(wxCommandEvent& event);
    void OnServiceLost(wxCommandEvent& event);
    // main_gui_threads.cpp
    void OnReshowBalloon(wxCommandEvent& event);
    void OnStartCib(wxCommandEvent& event);
    void OnRestartBalloonTimer(wxCommandEvent& event);
    void OnUngracefulShutdown(wxCommandEvent& event);
    // The refresh came from the ThreadCIB that runs and is not ending.
    bool IsCurrentCibRun(int runId) const;
    // main_gui_state.cpp
    void OnCibState(wxCommandEvent& event);
    // main_gui_commands.cpp
    void OnMainWindowClose(wxCloseEvent& event);
    void OnBackupLink(wxHyperlinkEvent& event);
    void OnSettingsLink(wxHyperlinkEvent& event);
    void OnOptionsLink(wxHyperlinkEvent& event);
    void OnAboutLink(wxHyperlinkEvent& event);
    void OnPauseSync(wxHyperlinkEvent& event);
    void OnResumeSync(wxHyperlinkEvent& event);
    void OnActionLink(wxHyperlinkEvent& event);
    void OnBadSectorLink(wxHyperlinkEvent& event);
    void OnDeleteSchedule(wxHyperlinkEvent& event);

    AgentState& state_;
    std::unique_ptr<AgentTrayIcon> trayIcon_;
    std::unique_ptr<kv::wxwin::MachineTimer> timerBalloon_;
    std::unique_ptr<kv::wxwin::MachineTimer> timerLog_;
    MainWindowControls controls_;
    WindowLinkPtr link_;
    // The window's own machinery, each in a record of its own header
    // (runner_link_state.h, worker_threads_state.h): the runner's socket and
    // its timers, the worker threads' runs.
    std::unique_ptr<RunnerLinkState> runnerLink_;
    std::unique_ptr<WorkerThreadsState> workers_;
    // The start-up probe of the service (main_gui_startup.cpp).
    std::unique_ptr<HeartBeatThread> heartBeat_;
};

}  // namespace kvagent
