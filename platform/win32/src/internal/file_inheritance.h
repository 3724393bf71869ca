// The rights of a new local file or folder: its own descriptor's and, unless
// that descriptor is protected, what its folder passes on. A folder keeps what
// it passes on as its POSIX default ACL, which only its owner (or root) can
// change and every account can read; the kernel so applies it to what native
// code (SQLite's journals, a C library stream) creates there too.
#pragma once

#include <sys/types.h>
#include <win32/base.h>

#include <string>

namespace kvw {

struct NewObjectRights {
    bool exact = false;     // `mode` is the object's own: set it after creation
    mode_t mode = 0;        // the mode to create with (less the umask when not exact)
    bool passesOn = false;  // a folder: passes `inherit` on to what is created in it
    unsigned inherit = 0;   // kOthers* (internal/security_blob.h)
};

// For a new file or folder at `native` (a local path) with `security`; false
// when the descriptor is not one this layer made.
bool RightsForNewObject(const std::string& native, const SECURITY_ATTRIBUTES* security,
                        bool directory, NewObjectRights& rights);

// Gives a new folder what it passes on (or takes away what the kernel copied
// from its parent); an errno value, 0 on success.
int SetFolderInheritance(const std::string& native, const NewObjectRights& rights);

}  // namespace kvw
