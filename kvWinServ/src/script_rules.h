// Which pre/post snapshot scripts the service runs. A script runs with the
// service's rights, so only a file that nobody but the service's account or an
// administrator could have written is run: a regular file (no folder, link or
// device), owned by the service's account or an administrator, writable by no
// other account. The checks look at an opened file, never at a name, so that
// what is checked is what is then read and run.
#pragma once

#include <kv/win_types.h>

namespace kvws {

enum class ScriptVerdict {
    kRunnable,
    kMissing,      // nothing to look at
    kNotRegular,   // a folder, a link or a device
    kWrongOwner,   // owned by another account (or an owner that cannot be told)
    kOpenToWrite,  // writable by other accounts
};

// Looks at the file behind the handle, for the calling process's account.
ScriptVerdict CheckScriptFile(HANDLE script);

// Whether the folder behind the handle is one only the service's account and
// the administrators can change: the place a checked script is run from.
bool IsServiceOnlyFolder(HANDLE folder);

// The time a script may run before it is ended (milliseconds).
constexpr unsigned long kScriptTimeLimitMs = 600000;

}  // namespace kvws
