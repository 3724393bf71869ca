// The end of a session for a wx program: what wxMSW does with the system's
// query and end, for the toolkit's GTK build, which has neither. The layer's
// end-of-session delivery calls these on the GUI thread.
#pragma once

namespace kv::wxwin {

// Raises wxEVT_QUERY_END_SESSION at the application. A handler may veto when
// canVeto; unhandled, the top window is asked to close (forced when the
// query cannot be vetoed) and its refusal is the veto. True: the program
// consents to the end.
bool QueryEndSession(bool canVeto, bool loggingOff);

// Raises wxEVT_END_SESSION. Unhandled and `ending`: the top windows are
// destroyed, the application's OnExit runs and the process exits with its
// result; this call then does not return. When a modal dialog runs, each is
// ended first as by its close box and the end follows from the main loop,
// once their loops have returned. Not `ending` (the session goes on after
// all): nothing more happens.
void EndSession(bool ending, bool loggingOff);

}  // namespace kv::wxwin
