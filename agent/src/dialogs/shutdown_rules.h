// What the shutdown dialog's choices do, apart from the window: the flags
// that let Windows end the session, the request to Windows, the stored wish
// to shut down after the backup, and the box when Windows refused. The
// dialog hands the choice over with the services below, shows the outcome's
// box and destroys itself.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <functional>
#include <optional>

#include "dialog_box.h"
#include "system_exit.h"

namespace kvagent {

enum class ShutdownChoice {
    ShutDown,  // the Shut down link
    Restart,   // the Restart link
    LogOff,    // the Log off link
    Cancel,    // the Cancel button
    Close,     // the close box
};

// The agent core's end-of-session flags as the dialog holds them.
struct ShutdownFlags {
    int& endSessionAllowed;
    int& logoffRequested;
};

// What the choices use of the agent. The product's are the agent's log,
// SystemExit and StoreShutdownRequest (shutdown_session.h).
struct ShutdownServices {
    LogLine log;
    // Asks Windows to end the session; true when it took the request. The
    // flags are set before the call: Windows asks the agent at once.
    std::function<bool(SystemExitOption option)> systemExit;
    // Stores "Y" as the wish to shut down after the backup, or removes it
    // when the value is null; the database library's code.
    std::function<DWORD(const WCHAR* value)> storeRequest;
};

// The box a refused request ends in (none otherwise); shown without a
// parent window before the dialog goes.
struct ShutdownOutcome {
    std::optional<DialogBox> box;
};

// The choice, with "Shut down after backup completed" ticked or not (only
// the Log off choice reads it).
ShutdownOutcome ApplyShutdownChoice(ShutdownChoice choice, bool shutDownAfterBackup,
                                    ShutdownFlags flags, const ShutdownServices& services);

}  // namespace kvagent
