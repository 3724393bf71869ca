// The parts of a full backup that its start, its steps and its end share.
#pragma once

#include "worker_work.h"

namespace kvws {

// Start1 to Start4; 0 with bsi state 2, or the code after the failure was written.
DWORD StartBsi(BackupWorker& worker);
UINT64 CountBsiSectors();
// Winds the backup up: stream, "bsifl"/"bsien", snapshots. 0 or a code.
DWORD EndBsi(BackupWorker& worker, bool failed);
// The progress row from the counters; the log line always or from log level 1.
void WriteBackupProgress(BackupWorker& worker, bool alwaysLog);
// Writes the failure, then winds the backup up.
void FailBackup(BackupWorker& worker, DWORD errcode1, DWORD errcode2);
// All disks done.
void FinishBackup(BackupWorker& worker);
// The drive letter of the current volume for the log, '-' when it has none.
WCHAR CurrentLetter(const BackupWorker& worker);
// Opens a volume's snapshot or its drive for the backup's reads.
HANDLE OpenForReading(const WCHAR* path);

}  // namespace kvws
