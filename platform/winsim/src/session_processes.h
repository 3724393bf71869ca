// The processes of a session of one machine, found by what they carry in
// their environment (the machine folder and the session number), and their
// end: a log-off ends the session's programs, the end of the host ends what
// the services started.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <sys/types.h>

namespace kv::winsim {

// A session's logon: its number and which logon it is (KV_LOGON_ID).
struct SessionLogon {
    std::string session;
    std::string logon;
};

// A fresh logon id, different from every earlier one on this machine.
std::string NewLogonId();

// This run of the host's logon id for session 0 (made once per run).
const std::string& HostRunLogon();

// The live processes of the logon on the machine in `root` (never this process).
std::vector<pid_t> SessionProcesses(const std::string& root, const SessionLogon& logon);

// Kills every process of the session, again until none is left (a program
// that starts another while it is being ended does not escape). Returns how
// many were ended.
size_t EndSessionProcesses(const std::string& root, const SessionLogon& logon);

// Ends every interactive session of the machine (the records in sessions/):
// a machine that ends leaves no program of a logon behind.
void EndAllLogons(const std::string& root);

// The interactive session of the process `caller` and the uid of its
// account. False for a process in no session or in session 0, and for one
// whose own account does not own the session it names (a process cannot take
// another account's session by carrying its markers).
bool CallerSession(const std::string& root, pid_t caller, SessionLogon* logon, uid_t* account);

// The interactive session of `account` and the uid of its Linux user; false
// when it is not logged on.
bool AccountSession(const std::string& root, const std::string& account, SessionLogon* logon,
                    uid_t* user);

// The session number of the process `pid` of the machine in `root`, as its
// environment names it (ProcessIdToSessionId's answer): 0 for a process of
// session 0, of no session or of another machine, and when it cannot be read.
uint32_t ProcessSessionNumber(const std::string& root, pid_t pid);

// Whether the process `pid` is a program of the session.
bool InSession(const std::string& root, pid_t pid, const SessionLogon& logon);

// Ends an interactive session: its record goes (the account may log on
// again) and its programs end. False when no record names it any more.
bool EndSession(const std::string& root, const SessionLogon& logon);

// The environment the services get: the host's, in session 0 on LocalSystem's
// station, with session 0's display (machine.ini [Display] Session0) or none.
std::vector<std::string> ServiceEnvironment(char** hostEnvironment, const std::string& logon);

// Starts the guard of session 0: a process of its own that waits for this
// host to end (however it ends: shut-down, reboot, power cut) and then ends
// what the services started and every interactive session. Call it before the host starts any
// thread. `logon` is this run's session-0 logon id.
bool StartServiceGuard(const std::string& root, const std::string& logon);

// The guard itself (`winsim session-guard ROOT LOGON`, standard input the host's pipe).
int RunServiceGuard(const std::string& root, const std::string& logon);

}  // namespace kv::winsim
