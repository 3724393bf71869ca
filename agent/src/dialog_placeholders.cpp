// The product's dialogs until each is built: every dialog acts as if the user
// closed it with its close box at once. The shutdown dialog is the real one.
#include "agent_dialogs.h"
#include "shutdown_dialog_opener.h"

namespace kvagent {

int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    if (dialog == AgentDialog::ShutDown) {
        return OpenShutdownDialog(args);
    }
    // A modal dialog's close box ends it with the dialog's own id.
    return args.id;
}

}  // namespace kvagent
