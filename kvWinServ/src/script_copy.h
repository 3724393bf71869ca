// A checked pre/post script runs from a copy made through the handle that the
// checks looked at, in a folder that only the service's account and the
// administrators can change: whatever happens to the script's name after the
// check (a rename, a replaced file), the copy holds what was checked.
#pragma once

#include <kv/win_types.h>

#include <cstddef>

namespace kvws {

// The folder "KorvaneScripts" of the machine's common application data folder
// (beside the data folder, which user accounts may write), made on first use
// for LocalSystem and the administrators only. 0, or a Windows error when it
// cannot be made or is not a folder only the service can change.
DWORD PrepareScriptRunFolder(WCHAR* folder, size_t capacity);

// Copies what `script` holds, from its start, into a new file `name` of the
// run folder that only LocalSystem and the administrators can read or write;
// a copy left there before is replaced. 0 with the copy's path, or a Windows
// error (nothing is left behind then).
DWORD CopyScriptForRun(HANDLE script, const WCHAR* runFolder, const WCHAR* name, WCHAR* copyPath,
                       size_t capacity);

}  // namespace kvws
