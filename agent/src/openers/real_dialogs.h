// The agent's modal dialogs as they are built (src/dialogs): made with the
// agent core's construction arguments, shown modally and destroyed.
#pragma once

#include "agent_dialogs.h"

namespace kvagent {

// Opens the modal dialog and returns the id it ended with (9090 unshown when
// its build could not read the state database). While it is open the agent
// is not idle. ShutDown is modeless and not one of them: it returns 0.
int ShowModalAgentDialog(AgentDialog dialog, const DialogArgs& args);

}  // namespace kvagent
