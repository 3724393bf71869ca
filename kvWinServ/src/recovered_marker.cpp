#include "recovered_disk.h"

#include <string.h>

#include <kv/filter_ioctl.h>

namespace kvws {

namespace {
// The map file's signature, shared with the lower filter, then "rEcOvErEd".
constexpr char kMarker[] = MAP_FILE_SIGNATURE MAP_FILE_RECOVERED_TEXT;
static_assert(sizeof kMarker == kRecoveredMarkerBytes, "15 letters, 9 letters and a zero");
}  // namespace

bool HoldsRecoveredMarker(const BYTE* start, size_t length) {
    return start != nullptr && length >= kRecoveredMarkerBytes &&
           memcmp(start, kMarker, kRecoveredMarkerBytes) == 0;
}

}  // namespace kvws
