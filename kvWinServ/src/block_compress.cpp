/*
 * Compresses one 64 KB block in a single compress2 call.
 */
#include "block_compress.h"

#include "probe_blocks.h"

#include <zlib.h>

namespace kvws {

int CompressBlock(const BYTE* block, BYTE* compressed, UINT32* compressedBytes, int level) {
    // compress2 overwrites room with the output length; on failure zero is reported instead.
    uLongf room = kCompressedRoom;
    int result = compress2(compressed, &room, block, kBlockBytes, level);
    *compressedBytes = result == Z_OK ? static_cast<UINT32>(room) : 0;
    return result;
}

}  // namespace kvws
