// Joining the process's session at start-up.
#pragma once

namespace kv::wxwin {

// The host knows each process's session from its parent, so a program has
// nothing to ask for yet: this is the one place where a GUI program will
// announce itself to its session (for the end-of-session query) once the
// layer keeps sessions. True when the program may go on.
bool JoinSession();

}  // namespace kv::wxwin
