// The two 64 KB buffers of the streaming workers, shared by tBSI and tCIB (a
// full backup and a sync never run at the same time).
#pragma once

#include <kv/win_types.h>

namespace kvws {

BYTE* ReadBuffer();        // 65,536 bytes
BYTE* CompressedBuffer();  // 65,617 bytes
// Clears both before a block is read.
void ClearBlockBuffers();

}  // namespace kvws
