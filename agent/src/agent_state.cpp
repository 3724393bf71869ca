/*
 * Defines the agent-wide flags: idle and start-up pending begin at 1, the others at 0, the guard
 * event invalid.
 */
#include "agent_state.h"

namespace kvagent {

int AutoStart = 0;
int EndSessionAllowed = 0;
int LogoffRequested = 0;
std::atomic<int> AgentIdle{1};
int TrayIconFailed = 0;
std::atomic<int> ActionLinkMode{0};
std::atomic<int> CibCancelRequested{0};
std::atomic<int> StartupPending{1};
HANDLE SessionGuardEvent = INVALID_HANDLE_VALUE;

}  // namespace kvagent
