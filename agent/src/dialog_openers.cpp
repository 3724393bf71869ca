// The product's dialogs: every modal dialog is the real one; the shutdown
// dialog still acts as its own close box.
#include <wx/app.h>

#include "agent_app.h"
#include "agent_dialogs.h"
#include "real_dialogs.h"
#include "session_end.h"

namespace kvagent {

int OpenAgentDialog(AgentDialog dialog, const DialogArgs& args) {
    switch (dialog) {
        case AgentDialog::ShutDown:
            // Until the shutdown dialog is built: its close box, no choice,
            // and the request is withdrawn.
            WithdrawShutdownChoice(wxGetApp().Database());
            return 0;
        default:
            return ShowModalAgentDialog(dialog, args);
    }
}

}  // namespace kvagent
