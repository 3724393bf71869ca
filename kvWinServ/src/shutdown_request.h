// Shutdown of the machine after a full backup, when the agent asked for it.
#pragma once

namespace kvws {

// After every full backup that reached its end: when KVW_BSI_SHUTDOWN is present,
// deletes it and shuts the machine down 10 s later.
void CheckShutdownRequest();
void SysShutdown();

}  // namespace kvws
