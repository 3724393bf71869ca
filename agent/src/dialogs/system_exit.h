// The shutdown dialog's request to Windows to end the session: shut the
// machine down, restart it or log the user off, with the agent's process
// token holding the shutdown privilege where Windows needs it.
#pragma once

namespace kvagent {

enum class SystemExitOption {
    PowerOff = 0,
    Restart = 1,
    LogOff = 2,
};

// The reason every request gives: planned, application, other.
inline constexpr unsigned kSystemExitReason = 0x80040000u;

// Enables SeShutdownPrivilege in the process token and asks Windows, never
// forced. True when Windows took the request. A failed privilege step is
// logged and ends a shut-down or restart; a log-off needs no privilege, so it
// is still asked for. Any other option is logged and refused.
bool SystemExit(int option);

}  // namespace kvagent
