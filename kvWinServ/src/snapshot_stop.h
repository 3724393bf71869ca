// The service's stop of the work a stop lets run on: the process's stop event
// of kv/snap_stop_event.h, on which the shadow-copy library waits beside its
// helper, and on which a pre or post script's wait ends (run_script.h). A stop
// lets a snapshot being taken and a script under way end by themselves; it sets
// the event only when what is left of its limit is what the workers need to wind
// up, so that a helper still running then is ended, the wait for a script ends
// (the script runs on to its own end) and the worker writes its row and ends by
// itself.
#pragma once

namespace kvws {

// Creates the event (manual reset, not set, for SYSTEM and the administrators);
// without it a stop waits for such a start as for any other work.
void CreateSnapshotStop();
// Sets it: every start from now on ends its helper instead of waiting for it,
// and every script wait ends, leaving its script to run.
void SignalSnapshotStop();
void CloseSnapshotStop();

}  // namespace kvws
