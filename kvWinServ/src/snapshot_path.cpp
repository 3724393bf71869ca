/*
 * Stores a snapshot device path in a volume's entry only when it fits whole.
 */
#include "snapshot_path.h"

#include <win32/wtext.h>

namespace kvws {

bool StoreSnapshotPath(TocVolume& volume, const WCHAR* devicePath, size_t maxChars) {
    // Cleared first, so that every refusal leaves the entry empty.
    volume.VssSnap[0] = 0;
    const size_t length = KvWcsNLen(devicePath, maxChars);
    if (length == 0 || length >= KV_TOC_TEXT_UNITS || length == maxChars) {
        return false;
    }
    KvWcsCopy(volume.VssSnap, KV_TOC_TEXT_UNITS, devicePath);
    return true;
}

}  // namespace kvws
