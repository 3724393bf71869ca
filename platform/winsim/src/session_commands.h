// `winsim logon` and `winsim logoff`: interactive sessions of a machine.
#pragma once

namespace kv::winsim {

// Opens ACCOUNT's interactive session and starts the machine's Run entries in
// it as the account; prints the session number. Exit status 0 when every
// entry started.
int LogOn(const char* folder, const char* account);

// Ends ACCOUNT's session: its programs end and the session is gone.
int LogOff(const char* folder, const char* account, bool force);

// The first program of a session (`winsim session-start ROOT COMMAND...`),
// running as the account in its session: starts each command line.
int StartSessionPrograms(int count, char** commandLines);

}  // namespace kv::winsim
