// The compress-ahead pipeline on its own, with a stand-in reader (sample blocks
// by number) and sender (checks each block against compress2): the order, the
// bytes, a failure at one block, a stop in the middle.
#include "block_pipeline.h"
#include "block_samples.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace kvws {
namespace {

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
struct Outcome {
    std::vector<unsigned> sent;
    int failure = Z_OK;
    unsigned failedBlock = 0;
};

template <typename LevelOf>
Outcome Drive(BlockPipeline& pipeline, unsigned count, LevelOf levelOf) {
    Outcome run;
    std::vector<unsigned> blockOf(pipeline.SlotCount());
    unsigned next = 0;
    for (;;) {
        while (next < count) {
            PipelineSlot* slot = pipeline.NextFree();
            if (slot == nullptr) {
                break;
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
    }
}

TEST(BlockPipeline, SizesFollowTheProcessors) {
    EXPECT_EQ(CompressorThreadsFor(1), 0u);
    EXPECT_EQ(CompressorThreadsFor(2), 1u);
    EXPECT_EQ(CompressorThreadsFor(8), 7u);
    EXPECT_EQ(CompressorThreadsFor(64), kMaxCompressorThreads);
    EXPECT_EQ(PipelineSlotsFor(0), 1u);
    EXPECT_EQ(PipelineSlotsFor(7), 16u);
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
        EXPECT_EQ(pipeline.Pending(), pipeline.SlotCount());
        EXPECT_NE(pipeline.TakeOldest(), nullptr);
        pipeline.ReleaseOldest();
        EXPECT_NE(pipeline.TakeOldest(), nullptr);
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before);
}

}  // namespace
}  // namespace kvws
