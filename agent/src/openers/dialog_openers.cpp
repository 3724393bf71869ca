// The product's dialogs: every one is the real dialog.
#include "agent_dialogs.h"
#include "real_dialogs.h"
#include "shutdown_dialog_opener.h"

namespace kvagent {

int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    switch (dialog) {
        case AgentDialog::ShutDown:
            return OpenShutdownDialog(args);
        default:
            return ShowModalAgentDialog(dialog, args);
    }
}

}  // namespace kvagent
