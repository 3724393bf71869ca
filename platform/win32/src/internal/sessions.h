// The session, desktop and show state a child inherits or is given.
#pragma once

#include <win32/process.h>

#include <string>
#include <vector>

namespace kvw {

// Sets in `env` (a child's environment, "NAME=value" strings) the caller's
// session, the desktop STARTUPINFO names (null or none: the caller's; "" for
// a program started as an account: an invisible station of its own), the
// X display of that desktop, and the show state asked for.
void ApplySessionEnvironment(std::vector<std::string>& env, const STARTUPINFOW* startupInfo,
                             bool asAccount);

// The X display of a desktop ("Station\Desktop") in a session ("" when the
// process is in none): machine.ini [Display] Console for the interactive
// station of a logon, Session0 for session 0's stations, none for the others.
// `known` is false when the desktop leaves DISPLAY as it is.
std::string DisplayOfDesktop(const std::string& session, const std::string& desktop, bool* known);

}  // namespace kvw
