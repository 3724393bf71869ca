// The reading stage of the compress-ahead pipeline: the owner's reader fills the
// free slots strictly in order, on the reader thread or in the owner's thread.
#include "block_pipeline.h"

#include <utility>

namespace kvws {

void BlockPipeline::StartReading(SlotReader reader, int level) {
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (slots_.empty()) {
            return;
        }
        finished_.wait(guard, [this] { return !readerBusy_; });
        read_ = std::move(reader);
        readLevel_ = level;
        reading_ = true;
    }
    readable_.notify_one();
}

void BlockPipeline::ReaderMain() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        readable_.wait(guard, [this] { return ending_ || (reading_ && HasRoom()); });
        if (ending_) {
            return;
        }
        ReadNext(guard);
    }
}

void BlockPipeline::ReadNext(std::unique_lock<std::mutex>& guard) {
    const unsigned index = ClaimNext().index;
    states_[index] = SlotState::Reading;
    ++pending_;
    readerBusy_ = true;
    guard.unlock();
    // read_ stays as it is while a block is read: Drop and StartReading are the
    // owner's, and Drop waits for the read first.
    const bool queue = read_(slots_[index]);
    guard.lock();
    readerBusy_ = false;
    if (queue) {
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
}

}  // namespace kvws
