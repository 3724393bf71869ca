#include "ordered_compressor.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::bench {

namespace {

constexpr size_t kBlock = 65536;

enum class SlotState { Free, Read, Compressed };

struct Slot {
    std::vector<unsigned char> in = std::vector<unsigned char>(kBlock);
    std::vector<unsigned char> out = std::vector<unsigned char>(kCompressedRoom);
    size_t block = 0;
    size_t outLength = 0;
    SlotState state = SlotState::Free;
    // Only the threads that wait for this slot wake when it changes.
    std::condition_variable changed;
};

}  // namespace

bool CompressAheadInOrder(size_t count, int level, int workers, const BlockReader& read,
                          const BlockSender& send) {
    // Room for every worker to hold a block while the reader fills the next ones.
    std::vector<Slot> slots(static_cast<size_t>(workers) * 2 + 2);
    const size_t ring = slots.size();
    std::mutex lock;
    std::atomic<size_t> nextToCompress{0};
    std::atomic<bool> failed{false};

    // A slot holds block i only after the sender let go of block i - ring, and a
    // worker takes its blocks in increasing order, so no one waits in a circle.
    auto compressor = [&] {
        for (;;) {
            const size_t k = nextToCompress.fetch_add(1);
            if (k >= count)
                return;
            Slot& slot = slots[k % ring];
            {
                std::unique_lock<std::mutex> guard(lock);
                slot.changed.wait(guard,
                                  [&] { return slot.state == SlotState::Read && slot.block == k; });
            }
            uLongf length = kCompressedRoom;
            if (compress2(slot.out.data(), &length, slot.in.data(), kBlock, level) != Z_OK) {
                failed = true;
                length = 0;
            }
            std::lock_guard<std::mutex> guard(lock);
            slot.outLength = length;
            slot.state = SlotState::Compressed;
            slot.changed.notify_all();
        }
    };
    auto sender = [&] {
        for (size_t j = 0; j < count; ++j) {
            Slot& slot = slots[j % ring];
            {
                std::unique_lock<std::mutex> guard(lock);
                slot.changed.wait(
                    guard, [&] { return slot.state == SlotState::Compressed && slot.block == j; });
            }
            send(j, slot.out.data(), slot.outLength);
            std::lock_guard<std::mutex> guard(lock);
            slot.state = SlotState::Free;
            slot.changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back(compressor);
    threads.emplace_back(sender);
    for (size_t i = 0; i < count; ++i) {
        Slot& slot = slots[i % ring];
        {
            std::unique_lock<std::mutex> guard(lock);
            slot.changed.wait(guard, [&] { return slot.state == SlotState::Free; });
        }
        read(i, slot.in.data());
        std::lock_guard<std::mutex> guard(lock);
        slot.block = i;
        slot.state = SlotState::Read;
        slot.changed.notify_all();
    }
    for (std::thread& thread : threads)
        thread.join();
    return !failed;
}

}  // namespace kv::bench
