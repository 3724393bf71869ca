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
// What the main window's action link does (ActionMode's values); written by
// the state displays, the worker threads' displays and the link handlers.
extern std::atomic<int> ActionLinkMode;
// 1 while a protection cancel the service acknowledged is under way.
extern std::atomic<int> CibCancelRequested;
// 1 until the start-up check has finished.
extern std::atomic<int> StartupPending;
// Global\QM_GUI_NO_REENTRY, which tells other sessions that an agent runs here.
extern HANDLE SessionGuardEvent;

}  // namespace kvagent
