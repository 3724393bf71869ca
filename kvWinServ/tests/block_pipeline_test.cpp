// The compress-ahead pipeline on its own, with a stand-in reader (sample blocks
// by number, filled by the test or by the pipeline's reader) and sender (checks
// each block against compress2): the order, the bytes, a failure at one block, a
// stop in the middle.
#include "block_pipeline.h"
#include "block_samples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kvws {
namespace {

// How long a test waits for a state before it fails: only a fault takes this long,
// a loaded machine takes seconds.
constexpr auto kFaultBound = std::chrono::minutes(2);

// Waits until `done` holds (looked at every few milliseconds); false when it
// did not within kFaultBound.
template <typename Done>
bool WaitUntil(Done done) {
    const auto bound = std::chrono::steady_clock::now() + kFaultBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= bound) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t ThreadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Block n of the stream the stand-in reader reads: one of 21 sample blocks.
std::vector<BYTE> SampleBlock(unsigned n) {
    return samples::Block(samples::KindOf(n), n % 7);
}

// compress2's bytes of each sample block at a level, made once.
const std::vector<BYTE>& Expected(unsigned n, int level) {
    static std::map<std::pair<unsigned, int>, std::vector<BYTE>> made;
    const auto key = std::make_pair(n % 21, level);
    auto found = made.find(key);
    if (found == made.end()) {
        found = made.emplace(key, samples::Compress2(SampleBlock(n), level)).first;
    }
    return found->second;
}

// Drives the pipeline as a worker does: fill the window, take the oldest, send
// it. `levelOf` gives each block's level; the sender stops at the first block
// that did not compress. Returns the blocks sent (the failed one not counted).
// `filled` sees each slot as block n is put in it, `sent` the count of blocks
// sent after each one.
struct Outcome {
    std::vector<unsigned> sent;
    int failure = Z_OK;
    unsigned failedBlock = 0;
};

template <typename LevelOf>
Outcome Drive(BlockPipeline& pipeline, unsigned count, LevelOf levelOf,
              const std::function<void(const PipelineSlot&, unsigned n)>& filled = {},
              const std::function<void(unsigned sent)>& sent = {}) {
    Outcome run;
    std::vector<unsigned> blockOf(pipeline.SlotCount());
    unsigned next = 0;
    for (;;) {
        while (next < count) {
            PipelineSlot* slot = pipeline.NextFree();
            if (slot == nullptr) {
                break;
            }
            if (filled) {
                filled(*slot, next);
            }
            const std::vector<BYTE> block = SampleBlock(next);
            std::copy(block.begin(), block.end(), slot->block);
            blockOf[slot->index] = next;
            pipeline.Queue(slot, levelOf(next));
            ++next;
        }
        PipelineSlot* slot = pipeline.TakeOldest();
        if (slot == nullptr) {
            return run;
        }
        const unsigned n = blockOf[slot->index];
        if (slot->result != Z_OK) {
            run.failure = slot->result;
            run.failedBlock = n;
            pipeline.Drop();
            return run;
        }
        const std::vector<BYTE> packed(slot->compressed, slot->compressed + slot->compressedBytes);
        EXPECT_EQ(packed, Expected(n, levelOf(n))) << "block " << n;
        run.sent.push_back(n);
        pipeline.ReleaseOldest();
        if (sent) {
            sent(static_cast<unsigned>(run.sent.size()));
        }
    }
}

// Takes the blocks as the sender does, strictly in order (`blockOf` gives each
// slot's block), each checked against compress2 at `level`, until the slot held
// at block `heldAt`, which is taken and not released. *sent counts the blocks
// sent before it.
void SendUntilHeld(BlockPipeline& pipeline, const std::vector<unsigned>& blockOf, unsigned heldAt,
                   int level, unsigned* sent) {
    for (;;) {
        PipelineSlot* slot = pipeline.TakeOldest();
        ASSERT_NE(slot, nullptr) << *sent;
        const unsigned n = blockOf[slot->index];
        ASSERT_EQ(n, *sent);
        if (n == heldAt) {
            return;  // held: its place in the order, nothing read after it
        }
        ASSERT_EQ(slot->result, Z_OK);
        ASSERT_EQ(std::vector<BYTE>(slot->compressed, slot->compressed + slot->compressedBytes),
                  Expected(n, level))
            << "block " << n;
        pipeline.ReleaseOldest();
        ++*sent;
    }
}

TEST(BlockPipeline, SizesFollowTheProcessors) {
    EXPECT_EQ(CompressorThreadsFor(1), 0u);
    EXPECT_EQ(CompressorThreadsFor(3), 0u);
    EXPECT_EQ(CompressorThreadsFor(4), 1u);
    EXPECT_EQ(CompressorThreadsFor(8), 5u);
    EXPECT_EQ(CompressorThreadsFor(64), kMaxCompressorThreads);
    EXPECT_EQ(PipelineSlotsFor(0), 1u);
    EXPECT_EQ(PipelineSlotsFor(0, 1), kSlotsPerReaderThread);
    EXPECT_EQ(PipelineSlotsFor(0, 2), 2 * kSlotsPerReaderThread);
    EXPECT_EQ(PipelineSlotsFor(5), kCompressWindowSlots);
    EXPECT_EQ(PipelineSlotsFor(5, 2), kCompressWindowSlots);
    EXPECT_EQ(ReaderThreadsFor(1), 0u);
    EXPECT_EQ(ReaderThreadsFor(3), 1u);
    EXPECT_EQ(ReaderThreadsFor(8), kMaxReaderThreads);
    // Full block buffers: every slot without threads, else two a thread and two.
    EXPECT_EQ(PipelineInputsFor(0, 4), 4u);
    EXPECT_EQ(PipelineInputsFor(5, kCompressWindowSlots), 12u);
    EXPECT_EQ(PipelineInputsFor(8, 6), 6u);
}

// How far the reading runs ahead of a sender that sends nothing: through every
// slot when the blocks compress to little, and only up to the window's bytes of
// compressed blocks when they do not compress; sending blocks lets it go on.
TEST(BlockPipeline, TheWindowRunsAheadByItsSlotsOrItsBytesWhicheverComesFirst) {
    struct Case {
        samples::BlockKind kind;
        bool everySlot;
    };
    for (const Case c : {Case{samples::BlockKind::Zero, true}, Case{samples::BlockKind::Text, true},
                         Case{samples::BlockKind::Random, false}}) {
        BlockPipeline pipeline(2, PipelineSlotsFor(2), 1);
        std::atomic<unsigned> reads{0};
        pipeline.StartReading(
            [&](PipelineSlot& slot) {
                const std::vector<BYTE> block = samples::Block(c.kind, reads++ % 7);
                std::copy(block.begin(), block.end(), slot.block);
                return true;
            },
            6);
        // The reading stops when the window is full, and the blocks read are
        // compressed: the blocks read then are how far it ran ahead.
        auto settle = [&] {
            EXPECT_TRUE(WaitUntil([&] { return pipeline.WaitsForRoom(); }))
                << "the reading never stopped: " << reads << " blocks read";
            return reads.load();
        };
        const unsigned ahead = settle();
        const unsigned buffers = PipelineInputsFor(2, pipeline.SlotCount());
        if (c.everySlot) {
            EXPECT_EQ(ahead, pipeline.SlotCount());
        } else {
            // 16 MiB of blocks that grow a little when compressed, and those
            // still in their buffers.
            EXPECT_GE(ahead, kCompressWindowBytes / kCompressedRoom);
            EXPECT_LE(ahead, kCompressWindowBytes / kBlockBytes + 1 + buffers);
            EXPECT_LT(ahead, pipeline.SlotCount());
        }
        EXPECT_EQ(pipeline.Pending(), ahead);
        // Blocks sent make room again (more than those the reading ran past the
        // bytes with).
        for (unsigned sent = 0; sent < buffers + 1; ++sent) {
            ASSERT_NE(pipeline.TakeOldest(), nullptr);
            pipeline.ReleaseOldest();
        }
        EXPECT_GT(settle(), ahead) << "the reading goes on";
    }
}

TEST(BlockPipeline, BlocksComeOutInOrderAsCompress2MakesThem) {
    struct Case {
        unsigned threads;
        int level;
    };
    for (const Case c : {Case{0, 6}, Case{1, 6}, Case{3, -1}, Case{8, 1}, Case{4, 9}}) {
        BlockPipeline pipeline(c.threads, PipelineSlotsFor(c.threads));
        ASSERT_TRUE(pipeline.Ready());
        EXPECT_EQ(pipeline.CompressorThreads(), c.threads);
        const unsigned count = 150;
        const Outcome run = Drive(pipeline, count, [&](unsigned) { return c.level; });
        ASSERT_EQ(run.sent.size(), count) << c.threads;
        for (unsigned n = 0; n < count; ++n) {
            ASSERT_EQ(run.sent[n], n) << c.threads;
        }
    }
}

TEST(BlockPipeline, AFailedCompressionReachesTheSenderAtItsBlock) {
    for (unsigned threads : {0u, 3u}) {
        BlockPipeline pipeline(threads, PipelineSlotsFor(threads));
        const Outcome run = Drive(pipeline, 100, [](unsigned n) { return n == 37 ? 42 : 6; });
        EXPECT_EQ(run.failure, Z_STREAM_ERROR) << threads;
        EXPECT_EQ(run.failedBlock, 37u) << threads;
        EXPECT_EQ(run.sent.size(), 37u) << threads;
        // Dropped: the ring starts over empty and works as before.
        EXPECT_EQ(pipeline.Pending(), 0u);
        EXPECT_EQ(Drive(pipeline, 30, [](unsigned) { return 6; }).sent.size(), 30u);
    }
}

// The pipeline's own reading: a stand-in reader gives blocks 0.. in order and
// holds block `holdAt` (a failed read, or the end); the sender takes them all.
TEST(BlockPipeline, TheReaderFillsTheSlotsInOrderUntilItHoldsABlock) {
    struct Case {
        unsigned threads;
        bool readerThread;
        int level;
        unsigned holdAt;
    };
    for (const Case c : {Case{0, false, 6, 40}, Case{0, true, 0, 70}, Case{0, true, 6, 0},
                         Case{3, true, 6, 150}, Case{1, true, 9, 33}, Case{4, false, 1, 90}}) {
        BlockPipeline pipeline(c.threads, PipelineSlotsFor(c.threads, c.readerThread ? 1 : 0),
                               c.readerThread ? 1 : 0);
        ASSERT_TRUE(pipeline.Ready());
        EXPECT_EQ(pipeline.ReaderThread(), c.readerThread);
        std::vector<unsigned> blockOf(pipeline.SlotCount());
        unsigned next = 0;  // the reader's alone while it reads
        pipeline.StartReading(
            [&](PipelineSlot& slot) {
                blockOf[slot.index] = next;
                if (next == c.holdAt) {
                    return false;
                }
                const std::vector<BYTE> block = SampleBlock(next++);
                std::copy(block.begin(), block.end(), slot.block);
                return true;
            },
            c.level);
        unsigned sent = 0;
        ASSERT_NO_FATAL_FAILURE(SendUntilHeld(pipeline, blockOf, c.holdAt, c.level, &sent))
            << c.threads << " " << c.readerThread;
        pipeline.ReleaseOldest();
        EXPECT_EQ(pipeline.TakeOldest(), nullptr);
        EXPECT_EQ(next, c.holdAt);
    }
}

// Claimed blocks read by several threads at once, each read taking its time so
// that they end out of order: the sender still gets them in the order claimed,
// a claim that finds the end or a read that fails holds its slot, and no more
// reads run at once than there are reader threads.
TEST(BlockPipeline, ClaimedBlocksAreReadAtOnceAndComeOutInTheOrderClaimed) {
    struct Case {
        unsigned threads;
        unsigned readers;
        int level;
        unsigned endAt;   // the claim finds no block here
        unsigned failAt;  // the read of this block fails (past endAt: none)
    };
    for (const Case c : {Case{0, 2, 0, 60, 99}, Case{3, 2, 6, 80, 99}, Case{0, 2, 6, 50, 23},
                         Case{2, 1, 9, 40, 99}, Case{0, 2, 0, 0, 99}}) {
        BlockPipeline pipeline(c.threads, PipelineSlotsFor(c.threads, c.readers), c.readers);
        ASSERT_TRUE(pipeline.Ready());
        EXPECT_EQ(pipeline.ReaderThreads(), c.readers);
        std::vector<unsigned> blockOf(pipeline.SlotCount());
        unsigned next = 0;  // the claims' alone: they run one at a time
        std::atomic<unsigned> atOnce{0};
        std::atomic<unsigned> mostAtOnce{0};
        const unsigned heldAt = std::min(c.endAt, c.failAt);
        const bool readsBeside = c.readers > 1 && heldAt > 10;
        pipeline.StartReading(
            [&](PipelineSlot& slot) {
                blockOf[slot.index] = next;
                return next++ != c.endAt;
            },
            [&](PipelineSlot& slot) {
                const unsigned n = blockOf[slot.index];
                const unsigned now = ++atOnce;
                for (unsigned most = mostAtOnce; now > most;) {
                    mostAtOnce.compare_exchange_weak(most, now);
                }
                if (n == 0 && readsBeside) {
                    // The first read lasts until another runs beside it, however
                    // late a busy computer lets the other reader start; reads
                    // that run one at a time end it at the bound, and fail below.
                    WaitUntil([&] { return atOnce > 1; });
                }
                // Every other block takes longer, so the one after it is done first.
                std::this_thread::sleep_for(std::chrono::microseconds(n % 2 == 0 ? 3000 : 300));
                const std::vector<BYTE> block = SampleBlock(n);
                std::copy(block.begin(), block.end(), slot.block);
                --atOnce;
                return n != c.failAt;
            },
            c.level);
        unsigned sent = 0;
        ASSERT_NO_FATAL_FAILURE(SendUntilHeld(pipeline, blockOf, heldAt, c.level, &sent))
            << c.threads << " " << c.readers;
        EXPECT_EQ(sent, heldAt);
        EXPECT_LE(mostAtOnce, c.readers);
        if (readsBeside) {
            EXPECT_EQ(mostAtOnce, c.readers) << "reads ran one at a time";
        }
        // Nothing is claimed after the held slot; what was claimed before it was read.
        pipeline.Drop();
        EXPECT_LE(next, heldAt + pipeline.SlotCount() + 1);
        EXPECT_EQ(atOnce, 0u);
    }
}

TEST(BlockPipeline, ADropStopsTheReaderAndItCanStartAgain) {
    const size_t before = ThreadsOfThisProcess();
    {
        BlockPipeline pipeline(2, PipelineSlotsFor(2, 1), 1);
        EXPECT_EQ(ThreadsOfThisProcess(), before + 3);
        std::atomic<unsigned> reads{0};
        auto endless = [&](PipelineSlot& slot) {
            const std::vector<BYTE> block = SampleBlock(reads++);
            std::copy(block.begin(), block.end(), slot.block);
            return true;
        };
        pipeline.StartReading(endless, 6);
        ASSERT_NE(pipeline.TakeOldest(), nullptr);
        pipeline.ReleaseOldest();
        ASSERT_NE(pipeline.TakeOldest(), nullptr);
        pipeline.Drop();  // with a read or two under way
        const unsigned afterDrop = reads;
        EXPECT_EQ(pipeline.Pending(), 0u);
        EXPECT_EQ(pipeline.TakeOldest(), nullptr);  // nothing read any more
        EXPECT_EQ(reads, afterDrop);
        // Read again from block 0: the ring starts over.
        reads = 0;
        pipeline.StartReading(endless, 6);
        PipelineSlot* slot = pipeline.TakeOldest();
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(std::vector<BYTE>(slot->compressed, slot->compressed + slot->compressedBytes),
                  Expected(0, 6));
        // Destroyed while the reader fills the window.
    }
    // A joined thread leaves the process's list of threads a moment after the
    // join returns.
    EXPECT_TRUE(WaitUntil([&] { return ThreadsOfThisProcess() == before; }))
        << ThreadsOfThisProcess() << " threads, " << before << " before";
}

TEST(BlockPipeline, AHeldSlotKeepsItsPlaceAndIsNotCompressed) {
    BlockPipeline pipeline(2, PipelineSlotsFor(2));
    PipelineSlot* first = pipeline.NextFree();
    const std::vector<BYTE> block = SampleBlock(1);
    std::copy(block.begin(), block.end(), first->block);
    pipeline.Queue(first, 6);
    PipelineSlot* held = pipeline.NextFree();
    ASSERT_NE(held, first);
    held->compressedBytes = 0;
    pipeline.Hold(held);
    EXPECT_EQ(pipeline.TakeOldest(), first);
    EXPECT_EQ(std::vector<BYTE>(first->compressed, first->compressed + first->compressedBytes),
              Expected(1, 6));
    pipeline.ReleaseOldest();
    EXPECT_EQ(pipeline.TakeOldest(), held);
    EXPECT_EQ(held->compressedBytes, 0u);
    pipeline.ReleaseOldest();
    EXPECT_EQ(pipeline.TakeOldest(), nullptr);
}

// A compressor thread the computer keeps from running: the first block a thread
// takes is held there until the test lets it go. The owner compresses that
// block itself once it has waited its time, the stream goes on in order with
// compress2's bytes, and the held block's buffer goes to no other block while
// the held thread may still read it. Let go late (after the ring came round to
// the slot again) the thread's bytes are thrown away; destroyed with the thread
// still held, the pipeline waits for it. The threads run at the lowest priority,
// so a busy computer may take a while to let one take its first block: the tests
// wait until one holds it.
struct HeldThread {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;  // a thread is held
    bool letGo = false;
    bool heldOnce = false;

    void Hold() {
        std::unique_lock<std::mutex> guard(lock);
        if (heldOnce) {
            return;
        }
        heldOnce = holding = true;
        changed.notify_all();
        // Not for ever: a pipeline that waits for the held thread fails the test
        // rather than hang it (longer than any stream of a test on a busy machine).
        changed.wait_for(guard, 2 * kFaultBound, [this] { return letGo; });
        holding = false;
        changed.notify_all();
    }
    void LetGo() {
        std::lock_guard<std::mutex> guard(lock);
        letGo = true;
        changed.notify_all();
    }
    bool Holding() {
        std::lock_guard<std::mutex> guard(lock);
        return holding;
    }
    // Waits until a thread is held; false when none was within kFaultBound.
    bool WaitHolding() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kFaultBound, [this] { return holding; });
    }
};

TEST(BlockPipeline, TheOwnerCompressesTheOldestBlockWhenItsThreadIsHeld) {
    for (const bool letGoInTheMiddle : {true, false}) {
        HeldThread held;
        std::thread letGoLater;
        {
            BlockPipeline pipeline(2, PipelineSlotsFor(2));
            pipeline.HoldCompressorsWith([&](unsigned) { held.Hold(); });
            const unsigned count = pipeline.SlotCount() + 200;
            const BYTE* heldBuffer = nullptr;
            const Outcome run = Drive(
                pipeline, count, [](unsigned) { return 9; },
                [&](const PipelineSlot& slot, unsigned n) {
                    if (n == 0) {
                        heldBuffer = slot.block;
                    } else if (n == 1) {
                        // Block 0 alone is queued: a thread takes it (the owner
                        // takes none before it sends) and is held there.
                        EXPECT_TRUE(held.WaitHolding()) << "no thread took block 0";
                    } else if (held.Holding()) {
                        EXPECT_NE(slot.block, heldBuffer) << "block " << n;
                    }
                },
                [&](unsigned sent) {
                    if (sent == 1) {
                        EXPECT_TRUE(held.Holding()) << "block 0 came from the owner";
                    }
                    if (letGoInTheMiddle && sent == pipeline.SlotCount() + 100) {
                        held.LetGo();
                    }
                });
            EXPECT_EQ(run.failure, Z_OK);
            ASSERT_EQ(run.sent.size(), count);
            for (unsigned n = 0; n < count; ++n) {
                ASSERT_EQ(run.sent[n], n);
            }
            EXPECT_EQ(pipeline.TakeOldest(), nullptr);
            if (!letGoInTheMiddle) {
                EXPECT_TRUE(held.Holding());
                letGoLater = std::thread([&held] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    held.LetGo();
                });
            }
            // Destroyed: with the thread still held, it waits for it.
        }
        EXPECT_FALSE(held.Holding());
        if (letGoLater.joinable()) {
            letGoLater.join();
        }
    }
}

// A block of zeros needs no compressor: read behind a block whose thread is
// held, blocks of zeros come out compressed all the same, and the reading goes
// on through them rather than stopping once the block buffers are taken.
TEST(BlockPipeline, BlocksOfZerosPassAHeldCompressorAndTheReadingGoesOn) {
    for (const int level : {0, 6, 9}) {
        HeldThread held;
        BlockPipeline pipeline(1, PipelineSlotsFor(1, 1), 1);
        pipeline.HoldCompressorsWith([&](unsigned) { held.Hold(); });
        const unsigned zeros = 100;  // many times the buffers of one thread
        const std::vector<BYTE> first = samples::Block(samples::BlockKind::Text, 1);
        const std::vector<BYTE> zero(kBlockBytes, 0);
        std::vector<unsigned> blockOf(pipeline.SlotCount());
        unsigned next = 0;
        pipeline.StartReading(
            [&](PipelineSlot& slot) {
                blockOf[slot.index] = next;
                if (next == zeros + 1) {
                    return false;  // the end
                }
                const std::vector<BYTE>& block = next == 0 ? first : zero;
                std::copy(block.begin(), block.end(), slot.block);
                ++next;
                return true;
            },
            level);
        // Every block read and the end held while the thread still holds block 0.
        EXPECT_TRUE(held.WaitHolding()) << "no thread took block 0, level " << level;
        EXPECT_TRUE(WaitUntil([&] { return pipeline.Pending() == zeros + 2; }))
            << "level " << level;
        EXPECT_EQ(pipeline.Pending(), zeros + 2) << "level " << level;
        EXPECT_TRUE(held.Holding());
        held.LetGo();
        for (unsigned n = 0; n <= zeros; ++n) {
            PipelineSlot* slot = pipeline.TakeOldest();
            ASSERT_NE(slot, nullptr) << n;
            ASSERT_EQ(blockOf[slot->index], n);
            ASSERT_EQ(slot->result, Z_OK);
            EXPECT_EQ(std::vector<BYTE>(slot->compressed, slot->compressed + slot->compressedBytes),
                      samples::Compress2(n == 0 ? first : zero, level))
                << "block " << n << ", level " << level;
            pipeline.ReleaseOldest();
        }
        PipelineSlot* end = pipeline.TakeOldest();
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(blockOf[end->index], zeros + 1);
        pipeline.ReleaseOldest();
        EXPECT_EQ(pipeline.TakeOldest(), nullptr);
    }
}

TEST(BlockPipeline, AStopInTheMiddleLeavesNoThreadBehind) {
    const size_t before = ThreadsOfThisProcess();
    {
        BlockPipeline pipeline(6, PipelineSlotsFor(6));
        EXPECT_EQ(ThreadsOfThisProcess(), before + 6);
        // A full window queued, two blocks taken, the rest still being compressed.
        unsigned next = 0;
        while (PipelineSlot* slot = pipeline.NextFree()) {
            const std::vector<BYTE> block = SampleBlock(next++);
            std::copy(block.begin(), block.end(), slot->block);
            pipeline.Queue(slot, 9);
        }
        EXPECT_EQ(pipeline.Pending(), next);
        EXPECT_NE(pipeline.TakeOldest(), nullptr);
        pipeline.ReleaseOldest();
        EXPECT_NE(pipeline.TakeOldest(), nullptr);
    }
    // A joined thread leaves the process's list of threads a moment after the
    // join returns.
    EXPECT_TRUE(WaitUntil([&] { return ThreadsOfThisProcess() == before; }))
        << ThreadsOfThisProcess() << " threads, " << before << " before";
}

}  // namespace
}  // namespace kvws
