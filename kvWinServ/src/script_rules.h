// Which pre/post scripts the service runs. A script runs with the service's
// rights, so only a file that nobody but the service's account or an
// administrator could have written is run: a regular file (no link), owned by
// the service's account or root, writable by no group and no other user.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvws {

enum class ScriptVerdict {
    kRunnable,
    kMissing,      // nothing at the path
    kNotRegular,   // a folder, a link or a device
    kWrongOwner,   // owned by another account
    kOpenToWrite,  // writable by a group or by others
};

// Looks at the file at the native path for a service that runs as `serviceUid`.
ScriptVerdict CheckScriptFile(const std::string& nativePath, uid_t serviceUid);

// The time a script may run before it is ended (milliseconds).
constexpr unsigned long kScriptTimeLimitMs = 600000;

}  // namespace kvws
