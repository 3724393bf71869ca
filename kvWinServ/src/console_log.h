// ConsoleLog: the writer of the command-line and service-control functions.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// Lets the log writers of this process take the machine's local time and write
// the event-log mirror through the network link's event-log source.
void InstallSystemLogHooks();

// Formats the line and appends it to kvWinServ.log of the data folder, which
// it finds itself; prints it when the log cannot be opened. Never mirrored.
void ConsoleLog(const WCHAR* format, ...);

}  // namespace kvws
