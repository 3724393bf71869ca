// Finding and starting the helper program.
#pragma once

#include <win32/windows.h>

namespace kvshadow {

// The helper's full path: the calling program's own folder first, then the
// system folders; never the current folder or PATH. False when not found.
bool FindHelperProgram(const WCHAR* program, WCHAR* path, size_t capacity);

// Starts the helper from its full path with the command line that names it
// bare; no handle is inherited. On failure GetLastError tells why.
bool StartHelper(const WCHAR* program, UINT32 noAsrBcd, UINT32 verbose,
                 PROCESS_INFORMATION* process);

}  // namespace kvshadow
