#include "block_pipeline.h"

#include "probe_blocks.h"

#include <win32/sync.h>

#include <cstdlib>
#include <new>

namespace kvws {

BlockPipeline::BlockPipeline(unsigned compressorThreads, unsigned slots, unsigned readerThreads) {
    if (slots == 0) {
        slots = 1;
    }
    const unsigned buffers = PipelineInputsFor(compressorThreads, slots);
    memory_.reset(new (std::nothrow) BYTE[size_t{kBlockBytes} * buffers]);
    if (!memory_) {
        return;  // not ready
    }
    slots_.resize(slots);
    states_.assign(slots, SlotState::Free);
    levels_.assign(slots, 0);
    compressingSince_.resize(slots);
    for (unsigned i = 0; i < slots; ++i) {
        slots_[i].index = i;
    }
    freeBlocks_.reserve(buffers);
    bufferReaders_.assign(buffers, 0);
    for (unsigned i = 0; i < buffers; ++i) {
        freeBlocks_.push_back(memory_.get() + size_t{kBlockBytes} * i);
    }
    try {
        compressors_.reserve(compressorThreads);
        threads_.reserve(compressorThreads);
        for (unsigned i = 0; i < compressorThreads; ++i) {
            compressors_.push_back(std::make_unique<BlockCompressor>());
            threads_.emplace_back(&BlockPipeline::CompressorMain, this, compressors_.back().get());
        }
        readers_.reserve(readerThreads);
        for (unsigned i = 0; i < readerThreads; ++i) {
            readers_.emplace_back(&BlockPipeline::ReaderMain, this);
        }
    } catch (...) {
        // The threads that started do the work, with the owner's help (or the
        // owner alone); without a reader thread the owner reads.
    }
}

BlockPipeline::~BlockPipeline() {
    Drop();
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    queued_.notify_all();
    readable_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    for (std::thread& reader : readers_) {
        reader.join();
    }
}

void BlockPipeline::CompressorMain(BlockCompressor* compressor) {
    // Compressing runs ahead of the sender and has time to spare; the stages that
    // have none (the reads, the sender, the SSH client and the machine that
    // answers the reads) come first whenever they want a processor. Without that
    // the threads take the cores those stages wait for and the stream slows.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        queued_.wait(guard, [this] { return ending_ || !queue_.empty(); });
        if (ending_) {
            return;
        }
        CompressNext(guard, *compressor);
    }
}

void BlockPipeline::CompressNext(std::unique_lock<std::mutex>& guard, BlockCompressor& compressor) {
    const unsigned index = queue_.front();
    queue_.pop_front();
    states_[index] = SlotState::Compressing;
    compressingSince_[index] = std::chrono::steady_clock::now();
    CompressSlot(guard, index, compressor);
}

void BlockPipeline::CompressSlot(std::unique_lock<std::mutex>& guard, unsigned index,
                                 BlockCompressor& compressor) {
    PipelineSlot& slot = slots_[index];
    BYTE* const block = slot.block;
    const int level = levels_[index];
    const size_t buffer = BufferOf(block);
    ++bufferReaders_[buffer];
    ++compressionsUnderWay_;
    guard.unlock();
    if (hold_ && &compressor != &ownCompressor_) {
        hold_(index);
    }
    UINT32 bytes = 0;
    int result = Z_OK;
    BYTE* compressed = CompressToOwnSize(compressor, block, level, &bytes, &result);
    guard.lock();
    --compressionsUnderWay_;
    // Still the block being compressed: nothing finished it first. While the
    // buffer is read it is in no other slot, so it tells this block apart from
    // any block the slot held since.
    if (states_[index] == SlotState::Compressing && slot.block == block) {
        compressedHeld_ += bytes;
        slot.compressed = compressed;
        slot.compressedBytes = bytes;
        slot.result = result;
        slot.block = nullptr;
        states_[index] = SlotState::Compressed;
    } else {
        std::free(compressed);  // the owner or the thread had it done first
    }
    if (--bufferReaders_[buffer] == 0) {
        freeBlocks_.push_back(block);
        readable_.notify_one();  // a block buffer is free again
    }
    finished_.notify_all();
}

BYTE* BlockPipeline::CompressToOwnSize(BlockCompressor& compressor, const BYTE* block, int level,
                                       UINT32* bytes, int* result) {
    // Compressed into room for the largest block, then cut to its own size
    // (in place), so that a window of small blocks holds little.
    *bytes = 0;
    *result = Z_MEM_ERROR;
    BYTE* compressed = static_cast<BYTE*>(std::malloc(kCompressedRoom));
    if (compressed != nullptr) {
        *result = compressor.Compress(block, compressed, bytes, level);
    }
    if (*result != Z_OK) {
        std::free(compressed);
        *bytes = 0;
        return nullptr;
    }
    if (*bytes < kCompressedRoom) {
        if (BYTE* cut = static_cast<BYTE*>(std::realloc(compressed, *bytes > 0 ? *bytes : 1))) {
            compressed = cut;
        }
    }
    return compressed;
}

size_t BlockPipeline::BufferOf(const BYTE* block) const {
    return static_cast<size_t>(block - memory_.get()) / kBlockBytes;
}

void BlockPipeline::HoldCompressorsWith(std::function<void(unsigned index)> hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = std::move(hold);
}

bool BlockPipeline::WaitsForRoom() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reading_ && readsUnderWay_ == 0 && queue_.empty() && compressionsUnderWay_ == 0 &&
           !HasRoom();
}

unsigned BlockPipeline::NextIndex() const {
    return (oldest_ + pending_) % static_cast<unsigned>(slots_.size());
}

bool BlockPipeline::HasRoom() const {
    if (pending_ >= slots_.size() || compressedHeld_ >= kCompressWindowBytes) {
        return false;
    }
    return slots_[NextIndex()].block != nullptr || !freeBlocks_.empty();
}

PipelineSlot& BlockPipeline::ClaimNext() {
    PipelineSlot& slot = slots_[NextIndex()];
    if (slot.block == nullptr) {
        slot.block = freeBlocks_.back();
        freeBlocks_.pop_back();
    }
    slot.result = Z_OK;
    return slot;
}

void BlockPipeline::FreeBlock(unsigned index) {
    PipelineSlot& slot = slots_[index];
    if (slot.block != nullptr) {
        freeBlocks_.push_back(slot.block);
        slot.block = nullptr;
    }
}

void BlockPipeline::FreeBuffers(unsigned index) {
    FreeBlock(index);
    PipelineSlot& slot = slots_[index];
    std::free(slot.compressed);
    slot.compressed = nullptr;
    compressedHeld_ -= slot.compressedBytes;
    slot.compressedBytes = 0;
}

unsigned BlockPipeline::Pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_;
}

PipelineSlot* BlockPipeline::NextFree() {
    std::lock_guard<std::mutex> guard(lock_);
    if (slots_.empty() || !HasRoom()) {
        return nullptr;
    }
    return &ClaimNext();
}

void BlockPipeline::Queue(PipelineSlot* slot, int level) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++pending_;
        states_[slot->index] = SlotState::Queued;
        levels_[slot->index] = level;
        queue_.push_back(slot->index);
    }
    queued_.notify_one();
}

void BlockPipeline::Hold(PipelineSlot* slot) {
    std::lock_guard<std::mutex> guard(lock_);
    ++pending_;
    states_[slot->index] = SlotState::Held;
    FreeBlock(slot->index);
}

PipelineSlot* BlockPipeline::TakeOldest() {
    std::unique_lock<std::mutex> guard(lock_);
    if (readers_.empty()) {
        while (MayReadNext()) {
            ReadNext(guard);  // the owner reads ahead itself
        }
    }
    for (;;) {
        if (pending_ == 0) {
            if (!reading_) {
                return nullptr;
            }
            finished_.wait(guard);  // the reader thread reads the next block
            continue;
        }
        const SlotState state = states_[oldest_];
        if (state == SlotState::Compressed || state == SlotState::Held) {
            return &slots_[oldest_];
        }
        // A thread has the oldest block; past its time the owner compresses it too
        // rather than wait on a thread the computer keeps from running.
        const bool threadHasIt = state == SlotState::Compressing;
        const auto due = compressingSince_[oldest_] + std::chrono::milliseconds(kTakeOverAfterMs);
        if (threadHasIt && std::chrono::steady_clock::now() >= due) {
            CompressSlot(guard, oldest_, ownCompressor_);
        } else if (!queue_.empty()) {
            // Rather than wait, the owner compresses the oldest block no thread took
            // yet (without compressor threads, every block).
            CompressNext(guard, ownCompressor_);
        } else if (threadHasIt) {
            finished_.wait_until(guard, due);
        } else {
            finished_.wait(guard);
        }
    }
}

void BlockPipeline::ReleaseOldest() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (pending_ == 0) {
            return;
        }
        FreeBuffers(oldest_);
        states_[oldest_] = SlotState::Free;
        oldest_ = (oldest_ + 1) % static_cast<unsigned>(slots_.size());
        --pending_;
    }
    readable_.notify_one();
}

void BlockPipeline::Drop() {
    std::unique_lock<std::mutex> guard(lock_);
    reading_ = false;
    finished_.wait(guard, [this] { return readsUnderWay_ == 0; });
    read_ = nullptr;
    claim_ = nullptr;
    queue_.clear();  // what no thread took stays uncompressed
    finished_.wait(guard, [this] { return compressionsUnderWay_ == 0; });
    for (unsigned i = 0; i < slots_.size(); ++i) {
        FreeBuffers(i);
    }
    states_.assign(states_.size(), SlotState::Free);
    oldest_ = 0;
    pending_ = 0;
}

}  // namespace kvws
