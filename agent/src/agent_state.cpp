#include "agent_state.h"

namespace kvagent {

int AutoStart = 0;
int EndSessionAllowed = 0;
int LogoffRequested = 0;
std::atomic<int> AgentIdle{1};
int TrayIconFailed = 0;
HANDLE SessionGuardEvent = INVALID_HANDLE_VALUE;

}  // namespace kvagent
