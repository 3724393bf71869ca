// The agent-wide flags of the application and its main window.
#pragma once

#include <kv/win_types.h>

#include <atomic>

namespace kvagent {

// 1 when started with -a: no box tells of an agent already running.
extern int AutoStart;
// 1 once the user chose to end the session in the shutdown dialog.
extern int EndSessionAllowed;
// 1 when the vetoed session-end query was a log-off.
extern int LogoffRequested;
// 1 while no command or message box of the agent is running.
extern std::atomic<int> AgentIdle;
// 1 when the tray icon could not be set.
extern int TrayIconFailed;
// Global\QM_GUI_NO_REENTRY, which tells other sessions that an agent runs here.
extern HANDLE SessionGuardEvent;

}  // namespace kvagent
