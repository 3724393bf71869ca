// The full-backup work of tBSI. This is the frame only: a requested backup is
// not started yet, so no backup is ever in progress and the in-progress calls
// below are never reached.
#include "worker_work.h"

namespace kvws {

void StartBackup(BackupWorker& worker, bool protect) {
    worker.protect = protect;
}

void RunBackupStep(BackupWorker&) {}

void CancelBackup(BackupWorker&) {}

void BreakBackupForExit(BackupWorker&) {}

}  // namespace kvws
