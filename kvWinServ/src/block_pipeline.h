// The compress-ahead pipeline of the streaming workers. A reader (the owner's
// function, run on a reader thread of the pipeline, or by the owner itself when
// it takes a block on a machine of one core) reads the blocks in order into a
// ring of slots and each is queued as soon as it is read; a few compressor
// threads compress the queued blocks on other cores; the owner takes them back
// strictly in the order they were read and sends them. The ring is the window:
// the reading goes no further ahead than its slots reach, than the blocks
// being read or compressed have buffers (65,536 bytes each, made once) and
// than the compressed blocks waiting to be sent hold bytes (each kept in a
// buffer of its own size). An owner whose next block is not compressed yet
// compresses the oldest block no thread took rather than wait; without
// compressor threads it compresses each block itself when it takes it, as a
// loop of one thread would. The owner may also fill the slots itself
// (NextFree, Queue, Hold) when it gives no reader.
#pragma once

#include "block_compressor.h"

#include <kv/win_types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvws {

// Compressor threads for a machine of `processors` cores: the cores left besides
// the three the stream keeps busy whatever the level (the worker that sends, the
// reader thread, and the SSH client that carries the stream), at most 8; none on
// three cores or fewer, where the worker compresses each block itself. Threads
// beyond that only take the cores the reads and the sends wait for.
constexpr unsigned kMaxCompressorThreads = 8;
constexpr unsigned kStreamBusyCores = 3;
constexpr unsigned CompressorThreadsFor(unsigned processors) {
    const unsigned others = processors > kStreamBusyCores ? processors - kStreamBusyCores : 0;
    return others < kMaxCompressorThreads ? others : kMaxCompressorThreads;
}
// Slots in the window: one when a single thread does everything, four when a
// reader thread only reads ahead of the sender (the window then absorbs the
// uneven sends). With compressor threads, 512 slots and up to 16 MiB of
// compressed blocks waiting to be sent: a volume holds data that is slow to
// compress (text) and data that is slow to send (data that does not compress)
// in stretches of many blocks, often of megabytes each. While the sender works
// through a slow stretch of its own, the threads work on ahead into the next
// stretch that is slow for them, so that the stream runs at the pace of the
// slower stage over the whole volume rather than of the slowest one in each
// stretch. Only the blocks being read or compressed take a full buffer: two
// per thread (each has its next block waiting) and two for the reading.
constexpr unsigned kCompressWindowSlots = 512;
constexpr size_t kCompressWindowBytes = size_t{16} << 20;
constexpr unsigned PipelineSlotsFor(unsigned compressorThreads, bool readerThread = false) {
    if (compressorThreads == 0) {
        return readerThread ? 4 : 1;
    }
    return kCompressWindowSlots;
}
// Block buffers of a pipeline: one per slot without compressor threads, else
// two per thread and two (never more than the slots).
constexpr unsigned PipelineInputsFor(unsigned compressorThreads, unsigned slots) {
    const unsigned wanted = compressorThreads == 0 ? slots : 2 * compressorThreads + 2;
    return wanted < slots ? wanted : slots;
}

struct PipelineSlot {
    unsigned index = 0;  // place in the ring, for the owner's notes on the block
    // 65,536 bytes to read the block into: the pipeline's from when the slot is
    // handed out to be read until the block is compressed (or the slot held).
    BYTE* block = nullptr;
    // The compressed block, compressedBytes long, until the slot is released.
    // The pipeline sets these; the owner reads them.
    BYTE* compressed = nullptr;
    UINT32 compressedBytes = 0;
    int result = 0;  // zlib's result (Z_OK, 0, on success) once compressed
};

// Reads the next block into the slot's block (and whatever the owner notes
// about it by the slot's index). True to queue it for compressing; false to
// hold it in its place without compressing it (a failed read, the end) and
// read no further.
using SlotReader = std::function<bool(PipelineSlot& slot)>;

class BlockPipeline {
public:
    // Makes the slots and starts the threads (with `readerThread`, one to read).
    // Fewer compressor threads than asked for start when the system refuses
    // more, and the owner reads when the reader thread could not start; Ready()
    // is false when the slots could not be made.
    BlockPipeline(unsigned compressorThreads, unsigned slots, bool readerThread = false);
    // Stops the reading, drops what is queued and ends the threads.
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    bool Ready() const { return !slots_.empty(); }
    unsigned CompressorThreads() const { return static_cast<unsigned>(threads_.size()); }
    bool ReaderThread() const { return reader_.joinable(); }
    unsigned SlotCount() const { return static_cast<unsigned>(slots_.size()); }
    // Slots being read, queued or held and not yet released.
    unsigned Pending() const;

    // Has `reader` read into the free slots from now on, each block read queued
    // for compressing at `level`, until it holds one or the pipeline is dropped.
    // Without a reader thread, TakeOldest has it fill the free slots first.
    void StartReading(SlotReader reader, int level);

    // The slot after the newest, with a block buffer, for the owner to read
    // into; nullptr when the window is full.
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
    // Gives every slot back: the reading stops (a read under way is waited for),
    // blocks queued are not compressed and the compressions under way are waited
    // for. No thread touches a slot, or calls the reader, afterwards.
    void Drop();

private:
    enum class SlotState { Free, Reading, Queued, Compressing, Compressed, Held };

    void CompressorMain(BlockCompressor* compressor);
    void ReaderMain();
    // Ring position of the slot after the newest; with lock_ held.
    unsigned NextIndex() const;
    // Whether the window has room for one more block: a free slot, a free
    // block buffer and compressed blocks under kCompressWindowBytes.
    bool HasRoom() const;
    // Gives the next free slot a block buffer; with lock_ held and room.
    PipelineSlot& ClaimNext();
    // Gives a slot's block buffer back; with lock_ held.
    void FreeBlock(unsigned index);
    // Gives a slot's block buffer and compressed block back; with lock_ held.
    void FreeBuffers(unsigned index);
    // Has the reader read the block of the next free slot and queues or holds
    // it; called with lock_ held, which it lets go of while the block is read.
    void ReadNext(std::unique_lock<std::mutex>& guard);
    // Compresses the oldest queued slot; called with lock_ held, which it lets go
    // of while it compresses.
    void CompressNext(std::unique_lock<std::mutex>& guard, BlockCompressor& compressor);

    std::unique_ptr<BYTE[]> memory_;   // the block buffers
    std::vector<BYTE*> freeBlocks_;    // block buffers no slot has
    size_t compressedHeld_ = 0;        // bytes of compressed blocks not released
    std::vector<PipelineSlot> slots_;  // compressed blocks from malloc, of their own size
    std::vector<SlotState> states_;
    std::vector<int> levels_;
    unsigned oldest_ = 0;   // ring position of the oldest pending slot
    unsigned pending_ = 0;  // pending slots from oldest_ on

    mutable std::mutex lock_;
    std::condition_variable queued_;    // a block was queued, or the threads are to end
    std::condition_variable finished_;  // a compression or a read finished
    std::condition_variable readable_;  // a slot was freed, the reading started, or the end
    std::deque<unsigned> queue_;        // slots queued for the threads, oldest first
    bool ending_ = false;
    SlotReader read_;                // the owner's reader while reading_
    int readLevel_ = 0;              // the level the blocks read are queued at
    bool reading_ = false;           // the reader is to fill the free slots
    bool readerBusy_ = false;        // a block is being read
    std::thread reader_;             // the reader thread, when there is one
    BlockCompressor ownCompressor_;  // the owner's, without compressor threads
    std::vector<std::unique_ptr<BlockCompressor>> compressors_;
    std::vector<std::thread> threads_;
};

}  // namespace kvws
