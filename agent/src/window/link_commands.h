// The main window's link commands, apart from the window: the backup flow,
// the schedule's removal, the settings and options links and the two
// cancels. They read the rows, the schedule file in the working folder and
// the machine's power status, send the service's requests and act on the
// window through CommandWindow. GUI thread.
#pragma once

#include <kvStateDb.h>

#include <functional>

#include "agent_dialogs.h"
#include "command_checks.h"
#include "state_display.h"

namespace kvagent {

// What the commands need of the main window.
struct CommandWindow {
    // Runs the dialog modally with the window as parent; its result.
    std::function<int(AgentDialog)> openDialog;
    // A message box of the agent; the button pressed (wxOK, wxYES, ...).
    std::function<int(const CommandBox&)> showBox;
    std::function<void()> refreshLabels;
    // Tells the schedule runner to read the schedule files again.
    std::function<void()> reloadSchedule;
    // Chooses and shows the main state afresh.
    std::function<void()> showMainState;
    std::function<void()> hide;
    // Starts the thread that follows a backup.
    std::function<void()> startBackupThread;
    std::function<void(const StateDisplay&)> showDisplay;
    // Queues the link's event on the window: its handler runs next.
    std::function<void(int)> queueLink;
};

// The Backup link: refusals, the type, the battery warning, then the
// schedule dialog or the service's request. The labels are refreshed at the
// end unless a step ended the command without it.
void RunBackupCommand(ZQSDB_DBHANDLE database, const CommandWindow& window);

// The Delete Schedule link.
void RunDeleteSchedule(const CommandWindow& window);

// The Settings link: refusals, the dialog, then the unprotected display and
// the backup flow after new settings.
void RunSettingsCommand(ZQSDB_DBHANDLE database, const CommandWindow& window);

// The Options link: a schedule refuses it; the dialog's result.
void RunOptionsCommand(const CommandWindow& window);

// The action link's cancels, each confirmed first. A protection's cancel is
// refused while a sync runs (a state read that fails does not hold it back).
enum class CancelOutcome { Declined, Vetoed, Taken, Failed };
void RunCancelBackup(const CommandWindow& window);
CancelOutcome RunCancelProtection(ZQSDB_DBHANDLE database, const CommandWindow& window);

}  // namespace kvagent
