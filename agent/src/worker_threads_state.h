// The main window's worker threads: what the window keeps of them.
#pragma once

namespace kvagent {

struct WorkerThreadsState {};

}  // namespace kvagent
