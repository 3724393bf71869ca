// The user's pre/post snapshot scripts, run through the system's command
// interpreter.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// Runs the script and waits for it, at most 600 s and never past the calling
// thread's exit request (exitEvent); a script that overruns is ended. 0 with
// its exit code, or 100220 when it could not be run to its end (refused file,
// start, wait or time limit).
DWORD RunScript(const WCHAR* scriptPath, DWORD* exitCode, HANDLE exitEvent);

}  // namespace kvws
