// tBSI's reads of the current volume's blocks ahead of the one it sends, and
// the report of each read when its block's turn comes.
#pragma once

#include "read_ahead.h"
#include "worker_work.h"

namespace kvws {

// Reads the next blocks of the current volume into the free slots of the
// pipeline, in order, and queues each for compressing; a failed read or the
// volume's end stops the reading.
void ReadBackupBlocksAhead(BackupWorker& worker, BlockPipeline& pipeline);
// What the read of the block now to be sent found, as a block-by-block loop
// reports it at this point: the read-error flag in the state row, the sectors
// counted, the log line; a failed read fails the backup. True when the block is
// to be sent; false when the backup failed (written) or the volume has no
// further block (worker.block is then its end).
bool ReportBackupRead(BackupWorker& worker, const BlockRead& read);

}  // namespace kvws
