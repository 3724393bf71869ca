#include "recovered_disk.h"

#include <string.h>

#if __has_include(<kv/filter_ioctl.h>)
#include <kv/filter_ioctl.h>
#endif

#ifndef MAP_FILE_SIGNATURE
// The map file's signature, shared with the lower filter (kv/filter_ioctl.h).
#define MAP_FILE_SIGNATURE "KvChgMapTrailer"
#endif

namespace kvws {

namespace {
constexpr char kMarker[] = MAP_FILE_SIGNATURE "rEcOvErEd";
static_assert(sizeof kMarker == kRecoveredMarkerBytes, "15 letters, 9 letters and a zero");
}  // namespace

bool HoldsRecoveredMarker(const BYTE* start, size_t length) {
    return start != nullptr && length >= kRecoveredMarkerBytes &&
           memcmp(start, kMarker, kRecoveredMarkerBytes) == 0;
}

}  // namespace kvws
