// The snapshot device path of a volume is kept in the table of contents
// (VssSnap, 128 characters with its end). A longer path would be cut to a device
// that is not the snapshot, so it is refused and the volume counts as without a
// snapshot record.
#pragma once

#include <kv/win_types.h>
#include <kvDiskProbe.h>

namespace kvws {

// Copies the path into the entry's VssSnap when it fits; false (VssSnap left
// empty) when it is empty or too long.
bool StoreSnapshotPath(TocVolume& volume, const WCHAR* devicePath, size_t maxChars);

}  // namespace kvws
