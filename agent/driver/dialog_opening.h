// The driver's way into the agent's dialogs: a dialog opened through
// OpenAgentDialog with the agent core's arguments and the main window as its
// parent, as a link of the main window opens it, and what each one ended with.
#pragma once

#include <string>
#include <vector>

namespace kvagent::driver {

struct OpenedDialog {
    std::string name;
    std::string result;  // the id it ended with; "open" while it runs
};

// Opens the named dialog ("Settings", "BackupType", "ScheduleBackup",
// "Options", "About", "BadSectorWarning", "ShutDown") once the GUI thread is
// back in its loop, so the request that asked is answered first. False for
// an unknown name. GUI thread only.
bool OpenDialogLater(const std::string& name);

// Every dialog opened so far, in order. GUI thread only.
const std::vector<OpenedDialog>& OpenedDialogs();

}  // namespace kvagent::driver
