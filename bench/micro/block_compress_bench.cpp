// One 64 KB image block compressed as the backup service compresses it:
// compress2 at the configured level (0, -1 the default, 9) into a buffer of
// 65,617 bytes, on random, text-like and zero data. Beside it, the same block
// through one deflate stream kept per level and reset before each block, which
// gives the same bytes (checked here) without setting a stream up every time.
#include "../common/sample_data.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using kv::bench::DataKind;

constexpr size_t kBlock = 65536;
constexpr size_t kCompressedRoom = 65617;

const int kLevels[] = {0, -1, 9};

std::vector<std::vector<unsigned char>> Blocks(DataKind kind) {
    // A few different blocks, so that no run compresses one block over and over.
    std::vector<std::vector<unsigned char>> blocks;
    for (uint64_t seed = 0; seed < 16; ++seed)
        blocks.push_back(kv::bench::MakeSample(kind, seed, kBlock));
    return blocks;
}

DataKind KindOf(const benchmark::State& state) {
    return kv::bench::kAllDataKinds[state.range(1)];
}

void Label(benchmark::State& state, double compressedBytes, double blocks) {
    state.SetLabel("level " + std::to_string(state.range(0)) + " " +
                   kv::bench::DataKindName(KindOf(state)));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
    state.counters["out/in"] = compressedBytes / (blocks * kBlock);
}

void BM_BlockCompress2(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const auto blocks = Blocks(KindOf(state));
    std::vector<unsigned char> out(kCompressedRoom);
    size_t next = 0;
    double compressed = 0;
    for (auto _ : state) {
        uLongf outLength = kCompressedRoom;
        const auto& in = blocks[next];
        if (compress2(out.data(), &outLength, in.data(), kBlock, level) != Z_OK)
            state.SkipWithError("compress2 failed");
        compressed += static_cast<double>(outLength);
        next = (next + 1) % blocks.size();
    }
    Label(state, compressed, static_cast<double>(state.iterations()));
}

// compress2's own settings: zlib format, 15 window bits, memory level 8, default strategy.
class ResetStream {
public:
    explicit ResetStream(int level) {
        if (deflateInit(&stream_, level) != Z_OK)
            std::abort();
    }
    ~ResetStream() { deflateEnd(&stream_); }
    uLong Compress(const unsigned char* in, size_t length, unsigned char* out, size_t room) {
        deflateReset(&stream_);
        stream_.next_in = const_cast<Bytef*>(in);
        stream_.avail_in = static_cast<uInt>(length);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(room);
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END)
            return 0;
        return stream_.total_out;
    }

private:
    z_stream stream_{};
};

void CheckSameBytes(int level, const std::vector<unsigned char>& in) {
    std::vector<unsigned char> a(kCompressedRoom), b(kCompressedRoom);
    uLongf aLength = kCompressedRoom;
    compress2(a.data(), &aLength, in.data(), kBlock, level);
    ResetStream stream(level);
    for (int twice = 0; twice < 2; ++twice) {
        const uLong bLength = stream.Compress(in.data(), kBlock, b.data(), kCompressedRoom);
        if (bLength != aLength || std::memcmp(a.data(), b.data(), aLength) != 0) {
            std::fprintf(stderr, "a reset deflate stream differs from compress2 at level %d\n",
                         level);
            std::exit(1);
        }
    }
}

void BM_BlockDeflateReset(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const auto blocks = Blocks(KindOf(state));
    for (const auto& block : blocks)
        CheckSameBytes(level, block);
    ResetStream stream(level);
    std::vector<unsigned char> out(kCompressedRoom);
    size_t next = 0;
    double compressed = 0;
    for (auto _ : state) {
        const uLong n = stream.Compress(blocks[next].data(), kBlock, out.data(), kCompressedRoom);
        if (n == 0)
            state.SkipWithError("deflate failed");
        compressed += static_cast<double>(n);
        next = (next + 1) % blocks.size();
    }
    Label(state, compressed, static_cast<double>(state.iterations()));
}

void LevelsAndKinds(benchmark::internal::Benchmark* benchmark) {
    for (int level : kLevels)
        for (int kind = 0; kind < 3; ++kind)
            benchmark->Args({level, kind});
}

BENCHMARK(BM_BlockCompress2)->Apply(LevelsAndKinds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockDeflateReset)->Apply(LevelsAndKinds)->Unit(benchmark::kMicrosecond);

}  // namespace
