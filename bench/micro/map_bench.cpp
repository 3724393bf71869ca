// kvLower's change map on a 2 TiB volume: marking written blocks, splitting the
// map at a shadow copy's flush-and-hold, merging it back (rollback), and copying
// the snapshot map to user mode.
#include "lower_stack.h"
#include "routed_library.h"

#include <kvUpper.h>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using kv::bench::LowerStack;

constexpr ULONGLONG kTwoTiB = 2ull << 40;

// Sets blocks all over the live map, as writes spread over the volume do: in
// every `wordStride`-th word of the map, the blocks of `bits`. Written straight
// into the map (between measurements, on the only thread) to keep set-up short.
void MarkSpread(LowerStack& stack, ULONG wordStride, ULONG bits = 0x00010001u) {
    for (ULONG word = 0; word < stack.ext->MapUlongCnt; word += wordStride)
        stack.ext->LiveMap[word] |= bits;
}

// Writes of range(0) bytes at random sector-aligned places of the volume.
void BM_MarkBlocks(benchmark::State& state) {
    LowerStack stack(kTwoTiB);
    const ULONG length = static_cast<ULONG>(state.range(0));
    std::mt19937_64 generator(42);
    std::vector<ULONGLONG> offsets(4096);
    for (ULONGLONG& offset : offsets)
        offset = (generator() % ((kTwoTiB - length) / 512)) * 512;
    size_t next = 0;
    for (auto _ : state) {
        MarkBlocks(stack.ext, offsets[next], length);
        next = (next + 1) % offsets.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}
BENCHMARK(BM_MarkBlocks)->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// The split as a shadow copy makes it: the service arms it (VSSWATCH), the
// flush-and-hold passing down the stack moves the live map into the snapshot map.
void BM_SplitAtFlushAndHold(benchmark::State& state) {
    LowerStack stack(kTwoTiB);
    for (auto _ : state) {
        state.PauseTiming();
        MarkSpread(stack, static_cast<ULONG>(state.range(0)));
        stack.Control(ZQFLTR_IOCTL_VSSWATCH);
        state.ResumeTiming();
        stack.FlushAndHold();
        state.PauseTiming();
        stack.Control(ZQFLTR_IOCTL_VSSCANCEL);
        KvHostDbgClear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stack.ext->MapByteCnt));
}
// Two blocks in every 32nd map word marked (a light sync), or in every word (a heavy one).
BENCHMARK(BM_SplitAtFlushAndHold)->Arg(32)->Arg(1)->Unit(benchmark::kMillisecond);

// The split by the control code alone, without the flush-and-hold around it.
void BM_SplitBySnapForward(benchmark::State& state) {
    LowerStack stack(kTwoTiB);
    for (auto _ : state) {
        stack.Control(ZQFLTR_IOCTL_SNAPFORWARD);
        state.PauseTiming();
        stack.Control(ZQFLTR_IOCTL_VSSCANCEL);
        KvHostDbgClear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stack.ext->MapByteCnt));
}
BENCHMARK(BM_SplitBySnapForward)->Unit(benchmark::kMillisecond);

// A failed sync merges the snapshot map back into the live map.
void BM_MergeByRollback(benchmark::State& state) {
    LowerStack stack(kTwoTiB);
    for (auto _ : state) {
        state.PauseTiming();
        MarkSpread(stack, 32);
        stack.Control(ZQFLTR_IOCTL_SNAPFORWARD);
        state.ResumeTiming();
        stack.Control(ZQFLTR_IOCTL_SNAPROLLBACK);
        state.PauseTiming();
        KvHostDbgClear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stack.ext->MapByteCnt));
}
BENCHMARK(BM_MergeByRollback)->Unit(benchmark::kMillisecond);

// The whole snapshot map (4 MiB for 2 TiB) copied to user mode in MAPGET chunks.
void BM_MapCopyToUser(benchmark::State& state) {
    LowerStack stack(kTwoTiB);
    MarkSpread(stack, 32);
    stack.Control(ZQFLTR_IOCTL_SNAPFORWARD);
    std::vector<UCHAR> copy;
    for (auto _ : state) {
        stack.CopySnapshotMap(copy);
        benchmark::DoNotOptimize(copy.data());
    }
    stack.Control(ZQFLTR_IOCTL_VSSCANCEL);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stack.ext->MapByteCnt));
    state.counters["chunks"] = static_cast<double>(
        (stack.ext->MapByteCnt + ZQFLTR_MAPGET_CHUNK - 1) / ZQFLTR_MAPGET_CHUNK);
}
BENCHMARK(BM_MapCopyToUser)->Unit(benchmark::kMillisecond);

// The same copy as the service gets it: ZQFLTR_mapgetmalloc of the filter control
// library (a map query, a heap copy, a volume handle opened for each chunk) and
// ZQFLTR_mapgetfree.
void BM_MapCopyThroughLibrary(benchmark::State& state) {
    LowerStack stack(kTwoTiB);
    kv::bench::RoutedLibrary routed(stack.volume);
    MarkSpread(stack, 32);
    stack.Control(ZQFLTR_IOCTL_SNAPFORWARD);
    for (auto _ : state) {
        UINT32 mapBytes = 0;
        UINT64 blockCount = 0;
        void* map = nullptr;
        if (ZQFLTR_mapgetmalloc(kv::bench::RoutedLibrary::kLetter, INVALID_HANDLE_VALUE, &mapBytes,
                                &blockCount, &map) != ZQFLTR_SUCCESS)
            state.SkipWithError("ZQFLTR_mapgetmalloc failed");
        benchmark::DoNotOptimize(map);
        ZQFLTR_mapgetfree(&map);
        state.PauseTiming();
        KvHostDbgClear();
        state.ResumeTiming();
    }
    stack.Control(ZQFLTR_IOCTL_VSSCANCEL);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stack.ext->MapByteCnt));
}
BENCHMARK(BM_MapCopyThroughLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
