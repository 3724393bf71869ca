// The dialogs of the agent's test build. The settings and backup-type
// dialogs are the real ones. Any other modal dialog is not shown: it
// returns the id that the test put into the environment as
// KVAGENT_DIALOG_<dialog id> (its close box's id when none). The shutdown
// dialog is the real one, as in the product.
#include <cstdlib>
#include <string>

#include "agent_dialogs.h"
#include "real_dialogs.h"
#include "shutdown_dialog_opener.h"

namespace kvagent {

int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    switch (dialog) {
        case AgentDialog::ShutDown:
            return OpenShutdownDialog(args);
        case AgentDialog::Settings:
        case AgentDialog::BackupType:
            return ShowModalAgentDialog(dialog, args);
        default:
            break;
    }
    const std::string name = "KVAGENT_DIALOG_" + std::to_string(args.id);
    const char* answer = getenv(name.c_str());
    return answer != nullptr && answer[0] != 0 ? atoi(answer) : args.id;
}

}  // namespace kvagent
