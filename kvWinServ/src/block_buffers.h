// The 64 KB buffer tBSI reads a disk's boot records into before it sends them.
// The block loops read into the slots of their compress-ahead pipeline instead
// (block_pipeline.h).
#pragma once

#include <kv/win_types.h>

namespace kvws {

BYTE* ReadBuffer();  // 65,536 bytes

}  // namespace kvws
