// The menu links as a step of the backup progress thread leaves them, after
// its display: the start of a backup dims and disables Options again, and it
// stays so through the backup's progress until a final display enables the
// three menu links.
#pragma once

#include "backup_progress_display.h"
#include "main_window_layout.h"

namespace kvagent {

void ApplyBackupStepMenuLinks(MainWindowControls& controls, const BackupStep& step);

}  // namespace kvagent
