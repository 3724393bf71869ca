#include "block_buffers.h"

#include "probe_blocks.h"

#include <cstring>

namespace kvws {

namespace {
BYTE g_read[kBlockBytes];
BYTE g_compressed[kCompressedRoom];
}  // namespace

BYTE* ReadBuffer() {
    return g_read;
}

BYTE* CompressedBuffer() {
    return g_compressed;
}

void ClearBlockBuffers() {
    std::memset(g_read, 0, sizeof g_read);
    std::memset(g_compressed, 0, sizeof g_compressed);
}

}  // namespace kvws
