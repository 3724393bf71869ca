// The end of the agent's worker threads before the main window goes and the
// database closes (tray Exit, end of the session).
#pragma once

namespace kvagent {

// Asks every running worker thread to end and waits for each, bounded.
void StopWorkerThreads();

}  // namespace kvagent
