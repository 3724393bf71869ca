// The thread that follows a running full backup: it blinks the tray icon,
// reads the rows every 11th pass of 800 ms and shows the backup's stage until
// the backup ended (or it is asked to stop). Displays, the pending notice and
// the menu links are changed on the GUI thread, in the order of the steps;
// the rows are read into the thread's own records.
#pragma once

#include <kvStateDb.h>

#include "backup_progress_display.h"
#include "window_link.h"
#include "worker_run.h"

namespace kvagent {

class MainGui;

// The thread's body; `window` is reached only through `link`.
void RunBackupProgressThread(const WindowLinkPtr& link, MainGui* window, WorkerRun& run,
                             ZQSDB_DBHANDLE database);

// One step of the thread shown on the window (GUI thread): the display with
// its log lines, the options link dimmed where the step says, and its notice
// kept as the pending one (not shown: the thread's event shows it).
void ShowBackupStep(MainGui& window, const BackupStep& step);

}  // namespace kvagent
