// The compress-ahead pipeline of the streaming workers. The worker reads its
// blocks in order into a fixed ring of slots and queues them; a few compressor
// threads compress the queued blocks on other cores; the worker takes them back
// strictly in the order it queued them and sends them. The ring is the window:
// its slots are made once (65,536 + 65,617 bytes each) and the worker reads no
// further ahead than they reach. A worker whose next block is not compressed yet
// compresses the oldest block no thread took rather than wait; without
// compressor threads it compresses each block itself when it takes it, as a
// loop of one thread would.
#pragma once

#include "block_compressor.h"

#include <kv/win_types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvws {

// Compressor threads for a machine of `processors` cores: the cores besides the
// worker's, at most 8; none on one core.
constexpr unsigned kMaxCompressorThreads = 8;
constexpr unsigned CompressorThreadsFor(unsigned processors) {
    const unsigned others = processors > 1 ? processors - 1 : 0;
    return others < kMaxCompressorThreads ? others : kMaxCompressorThreads;
}
// Slots in the window: two per compressor thread, so that each has its next
// block waiting, and two for the worker (the block it sends and the one it
// reads); one without compressors.
constexpr unsigned PipelineSlotsFor(unsigned compressorThreads) {
    return compressorThreads == 0 ? 1 : 2 * compressorThreads + 2;
}

struct PipelineSlot {
    unsigned index = 0;          // place in the ring, for the owner's notes on the block
    BYTE* block = nullptr;       // 65,536 bytes, read into by the owner
    BYTE* compressed = nullptr;  // 65,617 bytes
    UINT32 compressedBytes = 0;
    int result = 0;  // zlib's result (Z_OK, 0, on success) once compressed
};

class BlockPipeline {
public:
    // Makes the slots and starts the threads. Fewer threads than asked for start
    // when the system refuses more; Ready() is false when the slots could not be
    // made.
    BlockPipeline(unsigned compressorThreads, unsigned slots);
    // Drops what is queued and ends the threads.
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    bool Ready() const { return !slots_.empty(); }
    unsigned CompressorThreads() const { return static_cast<unsigned>(threads_.size()); }
    unsigned SlotCount() const { return static_cast<unsigned>(slots_.size()); }
    // Slots queued or held and not yet released.
    unsigned Pending() const { return pending_; }

    // The slot after the newest, for the owner to read into; nullptr when the
    // window is full.
    PipelineSlot* NextFree();
    // Queues that slot for compressing at `level`.
    void Queue(PipelineSlot* slot, int level);
    // Keeps that slot's place in the order without compressing it (a block whose
    // read failed, an end noted by the owner).
    void Hold(PipelineSlot* slot);
    // The oldest slot not released, compressed or held; until it is compressed
    // the caller compresses queued blocks itself or waits. nullptr when nothing
    // is pending.
    PipelineSlot* TakeOldest();
    // Gives the oldest slot back to the ring.
    void ReleaseOldest();
    // Gives every slot back: blocks queued are not compressed and the compressions
    // under way are waited for. No thread touches a slot afterwards.
    void Drop();

private:
    enum class SlotState { Free, Queued, Compressing, Compressed, Held };

    void CompressorMain(BlockCompressor* compressor);
    // Compresses the oldest queued slot; called with lock_ held, which it lets go
    // of while it compresses.
    void CompressNext(std::unique_lock<std::mutex>& guard, BlockCompressor& compressor);

    std::unique_ptr<BYTE[]> memory_;
    std::vector<PipelineSlot> slots_;
    std::vector<SlotState> states_;
    std::vector<int> levels_;
    unsigned oldest_ = 0;   // ring position of the oldest pending slot
    unsigned pending_ = 0;  // pending slots from oldest_ on

    std::mutex lock_;
    std::condition_variable queued_;    // a block was queued, or the threads are to end
    std::condition_variable finished_;  // a compression finished
    std::deque<unsigned> queue_;        // slots queued for the threads, oldest first
    bool ending_ = false;
    BlockCompressor ownCompressor_;  // the owner's, without compressor threads
    std::vector<std::unique_ptr<BlockCompressor>> compressors_;
    std::vector<std::thread> threads_;
};

}  // namespace kvws
