// Finding and starting the helper program.
#pragma once

#include <win32/windows.h>

namespace kvshadow {

// Starts the helper from its full path with the command line that names it
// bare; no handle is inherited. The program is looked for in the calling
// program's own folder, then in the system folders (%SystemRoot%\System32,
// %SystemRoot%); never in the current folder or PATH. On failure GetLastError
// tells why.
bool StartHelper(const WCHAR* program, UINT32 noAsrBcd, UINT32 verbose,
                 PROCESS_INFORMATION* process);

}  // namespace kvshadow
