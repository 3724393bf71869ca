// One 64 KB block, compressed with zlib at the configured level into a buffer of
// 65,617 bytes (room for incompressible data).
#pragma once

#include <kv/win_types.h>

namespace kvws {

// zlib's result (Z_OK, 0, on success); *compressedBytes receives the length.
int CompressBlock(const BYTE* block, BYTE* compressed, UINT32* compressedBytes, int level);

}  // namespace kvws
