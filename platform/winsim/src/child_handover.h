// The children a host started live on across its reboot: the host starts
// again in the same process, and the new run is the parent that must reap
// them, or each that ends stays a zombie until the machine goes.
#pragma once

#include <sys/types.h>

#include <vector>

#include "host_server.h"

namespace kv::winsim {

// Before the host starts again: reaps the children that ended and names the
// ones still running for the next run (in this process's environment).
void HandOverChildren();

// In the next run: the children handed over, watched so that the host reaps
// each once it ends. Also reaps any child of an earlier run that ended
// meanwhile.
void TakeOverChildren(HostServer& host);

}  // namespace kv::winsim
