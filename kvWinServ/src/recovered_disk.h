// The recovered-disk marker that a restore leaves at the start of a volume's
// diskmap.cib: the map file's 15-letter signature, "rEcOvErEd" and a zero byte.
// Only fixed drives hold protected volumes, so only they are looked at.
#pragma once

#include <kv/win_types.h>

namespace kvws {

constexpr size_t kRecoveredMarkerBytes = 25;

// true when the first bytes of a map file hold the marker.
bool HoldsRecoveredMarker(const BYTE* start, size_t length);

// 104 (KVWERR_INIT_CIB_RECDISK) when the map file of a fixed drive C: to Z:
// holds the marker (logged "INIT: GetRecoveredDisk_Detected - X:"), else 0.
DWORD GetRecoveredDiskState();

// Clears the first 512 bytes of each fixed drive's map file that holds the
// marker, and leaves the file read-only, hidden, system and not indexed.
void ResetRecoveredDisk();

}  // namespace kvws
