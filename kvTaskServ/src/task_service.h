// The service: its main, its control handler and the watcher thread that
// restarts ended programs.
#pragma once

#include <win32/windows.h>

namespace kvts {

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);
void WINAPI ServiceHandler(DWORD control);
// The watcher thread's body.
void WatchProcesses(void* unused);

}  // namespace kvts
