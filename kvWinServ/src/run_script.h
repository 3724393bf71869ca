// The user's pre/post snapshot scripts, run through the system's command
// interpreter.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// Runs the script and waits for it, at most 600 s (a script that overruns is
// ended), and no longer once stopEvent is set (the service's stop has no time
// left for it, snapshot_stop.h; left set): the script is then left to run to
// its own end, never ended, and its copy stays for it. What runs is a copy of
// the file that was checked, taken through the handle the checks looked at
// (script_copy.h). 0 with its exit code, or 100220 when it could not be run or
// waited for to its end (refused file, copy, start, wait, time limit or stop).
DWORD RunScript(const WCHAR* scriptPath, DWORD* exitCode, HANDLE stopEvent);

// A script that the stop's event keeps from starting, and whose run on past the
// stop's wait is followed (the pre script: nothing would follow it otherwise).
struct HeldScriptRun {
    // Out: the event was set when it was about to start: it was not started.
    bool heldBack = false;
    // Out: the process of the script whose wait the event ended, running on;
    // null otherwise. The caller closes it.
    HANDLE runningOn = nullptr;
};
// As RunScript, but the event is looked at again right before the start, and a
// script set running is handed back when the event ends its wait.
DWORD RunHeldScript(const WCHAR* scriptPath, DWORD* exitCode, HANDLE stopEvent,
                    HeldScriptRun* held);

// For tests: a call made right after the script passed its checks and before
// anything of it is read, where a test swaps the script's name; null removes it.
void SetScriptCheckedHookForTesting(void (*hook)(void* context), void* context);

}  // namespace kvws
