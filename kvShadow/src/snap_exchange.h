// The request the library writes into the exchange file and the answer it takes
// back from it, as plain record work without any file or process.
#pragma once

#include <kv/snap_data_file.h>
#include <kvShadow.h>

namespace kvshadow {

// A zeroed request with Verbose, VolumeCount and the first VolumeCount volumes
// (each cut to 511 characters). VolumeCount must already be at most 26.
void BuildSnapRequest(const VSSparams& params, SnapDataFile& request);

// Status, HelperHResult, SnapCount (at most 26) and the texts of the answered
// volumes (each cut to 260 characters); the Snaps past SnapCount are cleared.
void TakeSnapAnswer(const SnapDataFile& answer, VSSparams& params);

}  // namespace kvshadow
