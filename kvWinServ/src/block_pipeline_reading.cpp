// The reading stage of the compress-ahead pipeline: the owner's reader fills the
// free slots strictly in order, on the reader threads or in the owner's thread.
// With the owner's claim, the blocks are chosen one at a time in the order of
// the slots and then read at once by as many threads as the pipeline has.
#include "block_pipeline.h"

#include "block_compressor.h"

#include <utility>

namespace kvws {

void BlockPipeline::StartReading(SlotReader reader, int level) {
    StartReading(nullptr, std::move(reader), level);
}

void BlockPipeline::StartReading(BlockClaim claim, SlotReader reader, int level) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (slots_.empty()) {
            return;
        }
        finished_.wait(guard, [this] { return readsUnderWay_ == 0; });
        read_ = std::move(reader);
        claim_ = std::move(claim);
        readLevel_ = level;
        reading_ = true;
    }
    readable_.notify_all();
}

void BlockPipeline::ReaderMain() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        readable_.wait(guard, [this] { return ending_ || MayReadNext(); });
        if (ending_) {
            return;
        }
        ReadNext(guard);
    }
}

bool BlockPipeline::MayReadNext() const {
    if (!reading_ || claiming_ || !HasRoom()) {
        return false;
    }
    // A reader that claims its own blocks as it reads them reads one at a time.
    return claim_ != nullptr || readsUnderWay_ == 0;
}

void BlockPipeline::ReadNext(std::unique_lock<std::mutex>& guard) {
    const unsigned index = ClaimNext().index;
    states_[index] = SlotState::Reading;
    ++pending_;
    ++readsUnderWay_;
    // read_ and claim_ stay as they are while a block is claimed or read: Drop
    // and StartReading are the owner's, and both wait for the reads first.
    if (claim_) {
        claiming_ = true;
        guard.unlock();
        const bool claimed = claim_(slots_[index]);
        guard.lock();
        claiming_ = false;
        if (!claimed) {
            FinishRead(index, false);
            return;
        }
        readable_.notify_one();  // the next block may be claimed
    }
    const int level = readLevel_;
    guard.unlock();
    const bool queue = read_(slots_[index]);
    const bool compressed = queue && CompressIfZero(slots_[index], level);
    guard.lock();
    FinishRead(index, queue, compressed);
}

bool BlockPipeline::CompressIfZero(PipelineSlot& slot, int level) {
    if (!IsZeroBlock(slot.block)) {
        return false;
    }
    UINT32 bytes = 0;
    int result = Z_OK;
    BYTE* compressed = nullptr;
    {
        std::lock_guard<std::mutex> zero(zeroLock_);
        compressed = CompressToOwnSize(zeroCompressor_, slot.block, level, &bytes, &result);
    }
    if (compressed == nullptr) {
        return false;  // a compressor makes them
    }
    slot.compressed = compressed;
    slot.compressedBytes = bytes;
    slot.result = Z_OK;
    return true;
}

void BlockPipeline::FinishRead(unsigned index, bool queue, bool compressed) {
    --readsUnderWay_;
    if (compressed) {
        compressedHeld_ += slots_[index].compressedBytes;
        states_[index] = SlotState::Compressed;
        FreeBlock(index);
        readable_.notify_one();  // its block buffer is free again
    } else if (queue) {
        states_[index] = SlotState::Queued;
        levels_[index] = readLevel_;
        queue_.push_back(index);
        queued_.notify_one();
    } else {
        states_[index] = SlotState::Held;
        FreeBlock(index);
        reading_ = false;  // a failed read or the end: nothing further is read
    }
    finished_.notify_all();
    if (readsUnderWay_ == 0) {
        readable_.notify_all();  // a reader that reads one at a time may go on
    }
}

}  // namespace kvws
