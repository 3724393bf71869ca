// ConsoleLog: the writer of the command-line and service-control functions.
#pragma once

#include <kv/win_types.h>

namespace kvws {

// Formats the line and appends it to kvWinServ.log of the data folder, which
// it finds itself; prints it when the log cannot be opened. Never mirrored.
void ConsoleLog(const WCHAR* format, ...);

}  // namespace kvws
