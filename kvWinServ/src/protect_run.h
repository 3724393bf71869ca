// The parts of a sync that its block loop and its reads share.
#pragma once

#include "worker_work.h"

namespace kvws {

// A sync ends on a failure: its snapshot maps go back into the live maps.
void FailSync(ProtectWorker& worker, DWORD errcode1, DWORD errcode2);

}  // namespace kvws
