// The thread that keeps the protection display fresh: it reads the rows into
// its own records, draws the start display on the GUI thread, asks for the
// unclean-shutdown check once, then asks for a refresh right away and every
// 10 s (machine time) until it is asked to stop.
#pragma once

#include <kvStateDb.h>

#include "window_link.h"
#include "worker_run.h"

namespace kvagent {

class MainGui;

inline constexpr std::uint32_t kProtectionRefreshMs = 10000;

// The thread's body; `window` is reached only through `link`.
void RunProtectionRefreshThread(const WindowLinkPtr& link, MainGui* window, WorkerRun& run,
                                ZQSDB_DBHANDLE database);

}  // namespace kvagent
