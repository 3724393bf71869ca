// The helper's side of the machine host's snapshot service: commit a set of
// volumes at one instant, and release it again.
#pragma once

#include <kv/snap_data_file.h>

#include "helper_faults.h"

namespace glimr {

struct CommitOutcome {
    UINT32 result = 0;   // 0, or the code of the step that failed
    UINT32 hresult = 0;  // the failing call's HRESULT
};

// Fills VolumeName, DevicePath and HelperInfo of the first SnapCount volumes of
// exchange and sets its SnapCount; on failure SnapCount stays 0.
CommitOutcome CommitSnapshotSet(SnapDataFile& exchange, const HelperFaults& faults);

void ReleaseSnapshotSet(const SnapDataFile& exchange, const HelperFaults& faults);

}  // namespace glimr
