// The product's dialogs until each is built: every dialog acts as if the user
// closed it with its close box at once.
#include <wx/app.h>

#include "agent_app.h"
#include "agent_dialogs.h"
#include "session_end.h"

namespace kvagent {

int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    if (dialog == AgentDialog::ShutDown) {
        // Its close box: no choice, and the request is withdrawn.
        WithdrawShutdownChoice(wxGetApp().Database());
        return 0;
    }
    // A modal dialog's close box ends it with the dialog's own id.
    return args.id;
}

}  // namespace kvagent
