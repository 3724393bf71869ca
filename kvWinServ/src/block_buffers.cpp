/*
 * One static block-sized buffer, returned unchanged by every call.
 */
#include "block_buffers.h"

#include "probe_blocks.h"

namespace kvws {

namespace {
BYTE g_read[kBlockBytes];
}  // namespace

BYTE* ReadBuffer() {
    return g_read;
}

}  // namespace kvws
