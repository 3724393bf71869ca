// The end of the agent's worker threads before the main window goes and the
// database closes (tray Exit, end of the session).
#pragma once

namespace kvagent {

// Asks every running worker thread to end and waits for each, bounded.
// The agent starts no worker thread yet: there is nothing to stop.
void StopWorkerThreads();

}  // namespace kvagent
