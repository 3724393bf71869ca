// Calls both streaming workers make: live commands, the one-shot values of
// table winserv, the pre/post flag upload, and pauses that end at once when the
// service stops or the work is cancelled.
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>

namespace kvws {

// ZQNET_net_livecmd with the key path and the config row's server, client and id.
DWORD LiveCommand(const DbConfigRow& config, const WCHAR* word);

// Whether the private value is present in table winserv.
bool WinservValuePresent(const WCHAR* name);
// Makes the value present (its text "Y"); the write's code.
DWORD SetWinservValue(const WCHAR* name);
void DeleteWinservValue(const WCHAR* name);

// Creates "prepost.flag" in the data folder and uploads it; logs
// "<prefix>: mkimg_flag %s - %s" on failure and leaves the file.
void UploadPrePostFlag(const DbConfigRow& config, const WCHAR* logPrefix);

// Waits the time unless the thread's exit request comes first; true when it
// did. The request is set again, so that the thread's own wait sees it.
bool PauseUnlessExit(HANDLE exitEvent, DWORD milliseconds);

// How a pause that a cancel may end ended.
enum class PauseEnd { kTimeUp, kExit, kCancel };
// Waits the time unless the thread's exit request or its cancel comes first
// (the exit request when both are there). The request that ended the pause is
// set again, so that the thread's own wait sees it.
PauseEnd PauseUnlessExitOrCancel(HANDLE exitEvent, HANDLE cancelEvent, DWORD milliseconds);

// 1 when a process with this id exists, 0 when not, -1 when the list cannot be read.
int IsProcessAlive(DWORD processId);

}  // namespace kvws
