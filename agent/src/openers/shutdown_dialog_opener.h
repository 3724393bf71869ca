// Opens the shutdown dialog for a vetoed end of the session, with the
// session-end flags and the database connection of the agent's state, and the
// backup schedule.
#pragma once

#include "agent_dialogs.h"

namespace kvagent {

// Shows the dialog modeless; it destroys itself when the user has chosen.
// The result is 0, as OpenAgentDialog gives for it.
int OpenShutdownDialog(const DialogArgs& args);

}  // namespace kvagent
