// The service's start-up sequence and checks, and its stop.
#pragma once

#include <kv/win_types.h>

#include <functional>

namespace kvws {

// Runs on the service-main thread: data folder, log, event-log source, globals,
// the start-up checks, the worker threads and "KVWINSERVE_READY". Every failure
// is logged and leaves the service running without threads.
void ServiceStartup(bool restart);

// Runs on the control-handler thread: stops the threads, releases what the
// service holds and logs its end. stillStopping is called about every second
// while the threads stop.
void ServiceShutdown(bool systemShutdown, const std::function<void()>& stillStopping);

// In start-up order; each returns 0 or its failure code (see the .cpp).
DWORD InitGlobals();
void FreeGlobals();
void ReadDebugSettings();
DWORD GetPhysicalDiskChange();

// The change maps of an active protection at start-up: SetupDiskMap in start-up
// mode (disk_map_setup.cpp). unclean: the maps tell an unclean shutdown.
DWORD SetupDiskMapAtStartup(bool* unclean);

}  // namespace kvws
