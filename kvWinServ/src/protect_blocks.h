// tCIB's reads of the changed blocks of the current volume ahead of the one it
// sends (on the pipeline's reader thread), and the report of each read when its block's turn comes.
#pragma once

#include "read_ahead.h"
#include "worker_work.h"

namespace kvws {

// Has the pipeline read the next marked blocks with used clusters into its free
// slots, in order from the read-ahead's position, each queued for compressing
// as soon as it is read; a failed read or the volume's end is held in its slot
// and stops the reading. No change once the reading of this volume started.
void StartSyncReadAhead(ProtectWorker& worker, BlockPipeline& pipeline);
// What the read of the block now to be sent found, reported as a block-by-block
// loop reports it at this point: the line for a block past the change map, the
// read-error flag in the state row, the log line; a failed read fails the sync.
// True when the block is to be sent; false when the sync failed (written) or the
// volume has no further block (worker.block is then its end).
bool ReportSyncRead(ProtectWorker& worker, const BlockRead& read);

}  // namespace kvws
