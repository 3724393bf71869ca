// The compress-ahead pipeline of the streaming workers. A reader (the owner's
// function, run on the reader threads of the pipeline, or by the owner itself
// when it takes a block on a machine of one core) reads the blocks in order into
// a ring of slots and each is queued as soon as it is read. An owner that can
// tell which block comes next apart from reading it (a claim) has several
// blocks read at once, each on a thread of its own, so that the wait for one
// read's answer overlaps the others; the claims stay in the order of the
// slots, and the blocks with them. A few compressor
// threads compress the queued blocks on other cores; the owner takes them back
// strictly in the order they were read and sends them. The ring is the window:
// the reading goes no further ahead than its slots reach, than the blocks
// being read or compressed have buffers (65,536 bytes each, made once) and
// than the compressed blocks waiting to be sent hold bytes (each kept in a
// buffer of its own size). An owner whose next block is not compressed yet
// compresses the oldest block no thread took rather than wait; without
// compressor threads it compresses each block itself when it takes it, as a
// loop of one thread would. A thread of the lowest priority can be kept off its
// processor by a busy computer for a long time: when the thread holding the
// oldest block has not finished it after kTakeOverAfterMs, the owner compresses
// the same block itself, and whichever of the two finishes first gives the
// bytes (the same bytes either way). The owner may also fill the slots itself
// (NextFree, Queue, Hold) when it gives no reader.
#pragma once

#include "block_compressor.h"

#include <kv/win_types.h>

#include <chrono>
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
// reading, and the SSH client that carries the stream), at most 8; none on
// three cores or fewer, where the worker compresses each block itself. Threads
// beyond that only take the cores the reads and the sends wait for.
constexpr unsigned kMaxCompressorThreads = 8;
constexpr unsigned kStreamBusyCores = 3;
constexpr unsigned CompressorThreadsFor(unsigned processors) {
    const unsigned others = processors > kStreamBusyCores ? processors - kStreamBusyCores : 0;
    return others < kMaxCompressorThreads ? others : kMaxCompressorThreads;
}
// How long the owner waits for the thread compressing the oldest block before
// it compresses that block itself: many times what a block takes at any level
// on a processor of its own (about 2 ms for text at level 9).
constexpr unsigned kTakeOverAfterMs = 10;
// Slots in the window: one when a single thread does everything, sixteen for
// each reader thread when they only read ahead of the sender (a 64 KB buffer
// each: the window absorbs the uneven sends, and reads that each wait on the
// machine and now and then wait long while the computer is busy). With compressor threads, 512
// slots and up to 16 MiB of compressed blocks waiting to be sent: a volume holds data that is slow
// to compress (text) and data that is slow to send (data that does not compress) in stretches of
// many blocks, often of megabytes each. While the sender works through a slow stretch of its own,
// the threads work on ahead into the next stretch that is slow for them, so that the stream runs at
// the pace of the slower stage over the whole volume rather than of the slowest one in each
// stretch. Only the blocks being read or compressed take a full buffer: two
// per thread (each has its next block waiting) and two for the reading.
constexpr unsigned kCompressWindowSlots = 512;
constexpr size_t kCompressWindowBytes = size_t{16} << 20;
constexpr unsigned kSlotsPerReaderThread = 16;
constexpr unsigned PipelineSlotsFor(unsigned compressorThreads, unsigned readerThreads = 0) {
    if (compressorThreads == 0) {
        return readerThreads == 0 ? 1 : kSlotsPerReaderThread * readerThreads;
    }
    return kCompressWindowSlots;
}
// Reader threads for a machine of `processors` cores: two where the reading can
// have a core besides the worker's and the SSH client's, one on two or three
// cores, none on one (the owner reads).
constexpr unsigned kMaxReaderThreads = 2;
constexpr unsigned ReaderThreadsFor(unsigned processors) {
    return processors >= 4 ? kMaxReaderThreads : processors >= 2 ? 1 : 0;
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
// read no further. With a claim, it reads the block the claim chose for the
// slot, and may run on several threads at once (each with a slot of its own).
using SlotReader = std::function<bool(PipelineSlot& slot)>;
// Chooses the block the slot is to hold (the owner notes it by the slot's
// index) without reading it. Claims run one at a time, in the order of the
// slots. False when there is none (the end, noted by the owner): the slot is
// held in its place and nothing further is claimed.
using BlockClaim = std::function<bool(PipelineSlot& slot)>;

class BlockPipeline {
public:
    // Makes the slots and starts the threads (`readerThreads` of them to read).
    // Fewer threads than asked for start when the system refuses more, and the
    // owner reads when no reader thread could start; Ready() is false when the
    // slots could not be made.
    BlockPipeline(unsigned compressorThreads, unsigned slots, unsigned readerThreads = 0);
    // Stops the reading, drops what is queued and ends the threads.
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    bool Ready() const { return !slots_.empty(); }
    unsigned CompressorThreads() const { return static_cast<unsigned>(threads_.size()); }
    bool ReaderThread() const { return !readers_.empty(); }
    unsigned ReaderThreads() const { return static_cast<unsigned>(readers_.size()); }
    unsigned SlotCount() const { return static_cast<unsigned>(slots_.size()); }
    // Slots being read, queued or held and not yet released.
    unsigned Pending() const;

    // Has `reader` read into the free slots from now on, each block read queued
    // for compressing at `level`, until it holds one or the pipeline is dropped.
    // Without a reader thread, TakeOldest has it fill the free slots first.
    void StartReading(SlotReader reader, int level);
    // The same, each slot's block chosen by `claim` first and then read by
    // `reader`, as many at once as there are reader threads. After a read that
    // holds its slot nothing further is claimed; the reads of blocks claimed
    // before it still finish.
    void StartReading(BlockClaim claim, SlotReader reader, int level);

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

    // For tests: each compressor thread (never the owner) calls `hold` with the
    // slot's index before it compresses a block, as a computer too busy to give
    // the thread a processor would hold it. Set before any block is queued.
    void HoldCompressorsWith(std::function<void(unsigned index)> hold);
    // For tests: the reading is on and waits for room in the window, with no block
    // being read, queued or compressed: it stays so until the owner takes or
    // releases a block, so that how far the reading ran ahead can be looked at.
    bool WaitsForRoom() const;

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
    // Whether a reader may take the next free slot now: reading, room, no claim
    // under way, and no read under way either when the reader claims its own
    // blocks as it reads them. With lock_ held.
    bool MayReadNext() const;
    // Has the reader read the block of the next free slot (claimed first, with
    // a claim) and queues or holds it; called with lock_ held, which it lets go
    // of while the block is claimed and while it is read.
    void ReadNext(std::unique_lock<std::mutex>& guard);
    // Gives a slot whose block was just read the bytes of a block of zeros
    // compressed at `level`, when it holds one: such a block needs no
    // compressor, and queued it would wait behind the slow blocks with its
    // buffer, keeping the reading from going on. True when the slot has them.
    // Called without lock_, by the slot's reader.
    bool CompressIfZero(PipelineSlot& slot, int level);
    // Ends a read or a claim of the slot: queued, compressed already (its
    // bytes are in the slot), or held and the reading done.
    void FinishRead(unsigned index, bool queue, bool compressed = false);
    // Compresses the oldest queued slot; called with lock_ held, which it lets go
    // of while it compresses.
    void CompressNext(std::unique_lock<std::mutex>& guard, BlockCompressor& compressor);
    // Compresses the block of a slot being compressed (by this caller, or by a
    // thread the owner takes it over from). The first compression of the block
    // to finish gives the slot its bytes; the block's buffer is free once both
    // are done with it. With lock_ held, which it lets go of while it compresses.
    void CompressSlot(std::unique_lock<std::mutex>& guard, unsigned index,
                      BlockCompressor& compressor);
    // Compresses a block into a buffer from malloc of the compressed block's own
    // size (nullptr, and *result zlib's failure, when it did not compress).
    static BYTE* CompressToOwnSize(BlockCompressor& compressor, const BYTE* block, int level,
                                   UINT32* bytes, int* result);
    // The block buffer's place among the buffers.
    size_t BufferOf(const BYTE* block) const;

    std::unique_ptr<BYTE[]> memory_;  // the block buffers
    std::vector<BYTE*> freeBlocks_;   // block buffers no slot has
    // Compressions reading each block buffer: one, or two while the owner has
    // taken a block over. A buffer is free again when none reads it.
    std::vector<unsigned> bufferReaders_;
    unsigned compressionsUnderWay_ = 0;
    size_t compressedHeld_ = 0;        // bytes of compressed blocks not released
    std::vector<PipelineSlot> slots_;  // compressed blocks from malloc, of their own size
    std::vector<SlotState> states_;
    std::vector<int> levels_;
    std::vector<std::chrono::steady_clock::time_point> compressingSince_;
    unsigned oldest_ = 0;   // ring position of the oldest pending slot
    unsigned pending_ = 0;  // pending slots from oldest_ on

    mutable std::mutex lock_;
    std::condition_variable queued_;    // a block was queued, or the threads are to end
    std::condition_variable finished_;  // a compression or a read finished
    std::condition_variable readable_;  // a slot was freed, the reading started, or the end
    std::deque<unsigned> queue_;        // slots queued for the threads, oldest first
    bool ending_ = false;
    SlotReader read_;                   // the owner's reader while reading_
    BlockClaim claim_;                  // the owner's claim, when it gives one
    int readLevel_ = 0;                 // the level the blocks read are queued at
    bool reading_ = false;              // the reader is to fill the free slots
    unsigned readsUnderWay_ = 0;        // blocks being claimed or read
    bool claiming_ = false;             // a block is being claimed
    std::vector<std::thread> readers_;  // the reader threads
    BlockCompressor ownCompressor_;     // the owner's, without compressor threads
    std::mutex zeroLock_;               // for the readers' zero blocks
    BlockCompressor zeroCompressor_;    // keeps a zero block's bytes once made
    std::vector<std::unique_ptr<BlockCompressor>> compressors_;
    std::vector<std::thread> threads_;
    std::function<void(unsigned index)> hold_;  // tests' stand-in for a busy computer
};

}  // namespace kvws
