// The start-up checks, run in this order by ServiceStartup on the service's
// globals; each logs and records its own outcome and never stops the start-up.
#pragma once

#include <kv/win_types.h>

namespace kvws {

void CheckRecoveredDisk();
void SendEndNotices();
void CheckInterruptedBackup();
void CheckDiskChange();
void CheckClientName();
void ResumeActiveProtection();
// Starts the worker threads and logs "KVWINSERVE_READY", or ends what started.
void StartThreads();

}  // namespace kvws
