#include "shutdown_dialog_opener.h"

#include <wx/filefn.h>

#include "agent_globals.h"
#include "agent_state.h"
#include "schedule_files.h"
#include "shutdown_dialog.h"

namespace kvagent {

int OpenShutdownDialog(const DialogArgs& args) {
    AgentState& state = *args.state;
    ShutdownSession session;
    session.endSessionAllowed = &state.sessionEnd.endSessionAllowed;
    session.logoffRequested = &state.sessionEnd.logoffRequested;
    session.database = state.database;
    session.scheduleExists = wxFileExists(kScheduleFileName);
    if (session.scheduleExists) {
        // Only the start as shown and the type are used here; whether the
        // time has lapsed was the session-end query's concern.
        const ScheduleReading reading = ReadScheduleCfg(kScheduleFileName, 0, UiLanguage);
        if (reading.valid) {
            session.scheduleDateText = reading.dateText;
            session.scheduleTypeText = reading.type;
        }
    }
    auto* dialog = new ShutdownDialog(session, args.parent, args.id, args.caption, args.position,
                                      args.size, args.style);
    dialog->Show(true);
    return 0;
}

}  // namespace kvagent
