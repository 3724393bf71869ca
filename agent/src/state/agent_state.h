// The agent's state in one place: what the application, its main window, the
// tray icon, the notices, the dialogs' openers and the end of the session
// share. The application owns the one of the program and hands it to what
// needs it (the window, the tray icon, the session-end handler); a test makes
// its own. The main window's own machinery (its timers, the runner's socket,
// the worker threads' runs) stays private to the window.
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>
#include <wx/string.h>

#include <atomic>

#include "notice_state.h"

namespace kvagent {

// The flags the end of the session and the shutdown dialog share (the
// dialog writes them through pointers, hence plain ints).
struct SessionEndFlags {
    // 1 once the user chose to end the session in the shutdown dialog.
    int endSessionAllowed = 0;
    // 1 when the vetoed session-end query was a log-off.
    int logoffRequested = 0;
};

// The tray icon as last set: its state icon (-1 before the first, 8 once
// removed) and tooltip.
struct TrayIconShown {
    int index = -1;
    wxString tooltip;
};

// The schedule as the schedule display last read it (date text, "OTB"/"CPB",
// its time not later than the machine clock's now); a file that could not be
// read leaves it. The session-end handler reads the lapsed flag.
struct ScheduleSeen {
    wxString dateText;
    wxString type;
    bool lapsed = false;
};

struct AgentState {
    AgentState() = default;
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    // 1 when started with -a: no box tells of an agent already running.
    int autoStart = 0;
    SessionEndFlags sessionEnd;
    // 1 while no command, dialog or message box of the agent is running.
    std::atomic<int> agentIdle{1};
    // 1 when the tray icon could not be set.
    int trayIconFailed = 0;
    TrayIconShown trayShown;
    // What the main window's action link does (ActionMode's values); written
    // by the state displays, the worker threads' displays and the link
    // handlers.
    std::atomic<int> actionLinkMode{0};
    // 1 while a protection cancel the service acknowledged is under way.
    std::atomic<int> cibCancelRequested{0};
    // 1 until the start-up check has finished.
    std::atomic<int> startupPending{1};
    // The last notice asked for, and whether one is on screen.
    notice::NoticeState notices;
    ScheduleSeen schedule;
    // The agent's own connection to the state database, kept open once the
    // service has answered; none before.
    ZQSDB_DBHANDLE database = nullptr;
    // Global\QM_GUI_NO_REENTRY, which tells other sessions that an agent runs
    // here.
    HANDLE sessionGuardEvent = INVALID_HANDLE_VALUE;
    // The registered event source "Korvane" the log mirrors its lines to;
    // INVALID_HANDLE_VALUE while the mirror is off.
    HANDLE eventLogSource = INVALID_HANDLE_VALUE;
    // A log line that could not be written is being told on the GUI thread.
    std::atomic<bool> logFailureBoxPending{false};
};

// Marks the agent busy (not idle) while it lives, and restores what it was.
class AgentBusyScope {
public:
    explicit AgentBusyScope(AgentState& state)
        : state_(state), wasIdle_(state.agentIdle.exchange(0)) {}
    ~AgentBusyScope() { state_.agentIdle = wasIdle_; }
    AgentBusyScope(const AgentBusyScope&) = delete;
    AgentBusyScope& operator=(const AgentBusyScope&) = delete;

private:
    AgentState& state_;
    int wasIdle_;
};

}  // namespace kvagent
