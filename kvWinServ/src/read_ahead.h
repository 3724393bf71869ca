// The blocks a streaming worker has read ahead of the one it sends: its
// compress-ahead pipeline, what each read found, and where its reading stands in
// the current volume. The pipeline's reader thread reads (the only user of the
// worker's source handle while it reads); what a read found is reported
// (logged, counted, a failure written) only when the block's turn to be sent
// comes, on the worker's thread, so that the log, the rows and the counters run
// exactly as they would block by block.
#pragma once

#include "block_pipeline.h"

#include <kv/win_types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kvws {

struct BlockRead {
    enum Outcome : BYTE {
        kBlock,   // a block to compress and send
        kFailed,  // the read failed: code
        kEnd,     // the volume has no further block to send
    };
    Outcome outcome = kEnd;
    UINT64 block = 0;      // the block read, or where the reading stopped
    UINT32 used = 0;       // used clusters of a snapshot block
    UINT32 reads = 0;      // runs read of a snapshot block
    bool badRead = false;  // a read on the way here was bad (zeros were taken instead)
    DWORD code = 0;
    bool pastMap = false;     // the first marked block past the change map was met on the way
    UINT64 pastMapBlock = 0;  // that block
};

// The handles the reads under way use, one each: a read that fails seeks the
// handle it reads with, so two reads at once never share one. The worker's
// source handle, and more opened on the same volume while several reader
// threads read it.
struct ReadHandles {
    std::mutex lock;
    std::vector<HANDLE> idle;    // no read holds these now
    std::vector<HANDLE> opened;  // opened for the reading: closed when it is dropped
};

struct ReadAhead {
    std::vector<BlockRead> reads;  // by slot, written by the reader
    bool placed = false;           // the fields below describe the worker's volume
    UINT32 disk = 0;
    UINT32 volume = 0;
    bool reading = false;                  // the pipeline was given its reader for this volume
    UINT64 nextBlock = 0;                  // the next block to read (the reader's while it reads)
    std::unique_ptr<ReadHandles> handles;  // while the reading has them
    // Last, so that it goes first: its reader thread stops before the notes above
    // are gone.
    std::unique_ptr<BlockPipeline> pipeline;
};

// The pipeline, made on first use for blocks compressed at `level` (compressor
// threads for the cores of this machine; none at level 0, where a block is
// stored rather than compressed and handing it to another thread costs more
// than storing it; a reader thread on two cores or more). nullptr when its
// slots could not be made.
BlockPipeline* ReadAheadPipeline(ReadAhead& ahead, int level);
// Places the reading at `block` of a volume, dropping what was read ahead of
// another volume; no change while it stays in the same volume.
void PlaceReadAhead(ReadAhead& ahead, UINT32 disk, UINT32 volume, UINT64 block);
// Drops everything read ahead, the reading stopped: the source handle is then
// the worker's alone (to close it at the volume's end).
void DropReadAhead(ReadAhead& ahead);
// Drops everything read ahead and ends the pipeline's threads.
void StopReadAhead(ReadAhead& ahead);

// Gives the reading its handles: `source` and, when the pipeline has two reader
// threads or more, one more for each of the others made by `open`
// (INVALID_HANDLE_VALUE when it fails). True when there is a handle for each
// reader thread, so that they may read at once; false when the reading is to
// read one block at a time, with the source alone.
bool PrepareReadHandles(ReadAhead& ahead, HANDLE source, const std::function<HANDLE()>& open);
// A handle for one read, given back when the read is done. There is one for
// each reader thread, each holding at most one.
HANDLE TakeReadHandle(ReadAhead& ahead);
void ReturnReadHandle(ReadAhead& ahead, HANDLE handle);

}  // namespace kvws
