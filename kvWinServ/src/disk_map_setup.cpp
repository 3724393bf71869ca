// Change-map set-up at start-up, when protection was active at the stop.
//
// The maps are placed and read back through the filter control library, which
// this build does not have yet: until it does, the set-up fails with
// ERROR_CALL_NOT_IMPLEMENTED, and start-up ends protection visibly (cib row 5,
// 106) rather than report an active protection whose changes nobody tracks.
#include "service_startup.h"

#include <kv/win_errors.h>

namespace kvws {

DWORD SetupDiskMapAtStartup(bool* unclean) {
    *unclean = false;
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace kvws
