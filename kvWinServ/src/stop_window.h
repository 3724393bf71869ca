// What the workers know of the service's stop while it runs: when its limit
// ends, and whether it has ended the work it lets run on (snapshot_stop.h).
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>

namespace kvws {

// Told by the stop (worker_threads.cpp): the machine clock's tick count
// (GetTickCount64) at which it gives up on the workers; 0 when no stop is
// under way.
void SetStopLimitEnd(ULONGLONG tick);

// A notice that the stop's own path sends (the backup's "bsifl"), as
// LiveCommand. While the service stops, its answer may take what is left of
// the stop's limit, where every other command gets half the limit at most.
DWORD StopNoticeCommand(const DbConfigRow& config, const WCHAR* word);

// Whether the stop has ended the work it let run on (the snapshot being taken,
// the wait for a script): what failed in the snapshot step then was cut by the
// stop.
bool StopCutTheSnapshotStep();

}  // namespace kvws
