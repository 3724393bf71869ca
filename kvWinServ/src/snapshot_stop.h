// The service's stop of a snapshot start that still waits for the shadow-copy
// helper: the process's stop event of kv/snap_stop_event.h, on which the
// shadow-copy library waits beside its helper. Set when the worker threads are
// asked to end, it makes a start whose helper hangs end that helper and fail,
// so that the worker writes its row and ends by itself.
#pragma once

namespace kvws {

// Creates the event (manual reset, not set, for SYSTEM and the administrators);
// without it a stop waits for such a start as for any other work.
void CreateSnapshotStop();
// Sets it: every start from now on ends its helper instead of waiting for it.
void SignalSnapshotStop();
void CloseSnapshotStop();

}  // namespace kvws
