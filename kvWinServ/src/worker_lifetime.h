// How many worker threads really run. A thread that the stop gave up on is
// counted as ended by the platform yet goes on running until its work
// returns; this count sees its real end, so that the process's globals are not
// destroyed under it at exit.
#pragma once

#include <chrono>

namespace kvws {

// Before a worker is started, and when it returns (or did not start).
void CountWorkerStart();
void CountWorkerEnd();

// Waits at most `bound` of real time for every counted worker to return; false
// when one still runs.
bool WaitForWorkersToReturn(std::chrono::milliseconds bound);

}  // namespace kvws
