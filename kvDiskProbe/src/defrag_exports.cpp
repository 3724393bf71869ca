// The defragmenter's exports, run on the platform's volumes.
#include <kvDiskProbe.h>

#include "defrag_context.h"

using namespace kvprobe;

// Passes the call to RunDefrag with the platform's I/O; a mode outside 1 to 4 becomes 3 there, and
// a speed outside 1 to 100 becomes 100.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_defrag(const WCHAR* path, UINT32 mode, UINT32 speed) {
    return RunDefrag(PlatformIo(), path, mode, speed);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_defragfile(const WCHAR* filePath, UINT32 allowedRuns,
                                              UINT32* runs) {
    return DefragmentFile(PlatformIo(), filePath, allowedRuns, runs);
}
