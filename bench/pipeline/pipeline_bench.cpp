// The compression side of a full backup as a pipeline: the used 64 KB blocks of
// an NTFS image read through platform/volumes (bitmap, then block reads) and
// compressed with compress2 at each level, against reading alone, compressing
// alone (the same blocks from memory), compressing ahead on other cores in
// order, and the partclone.ntfs | gzip peer at the same level. Every variant
// handles the same used clusters; the sender only counts the bytes.
#include "../common/side_by_side.h"
#include "../common/ntfs_image.h"
#include "../common/ordered_compressor.h"
#include "../common/peer_clone.h"
#include "../common/used_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace kv::bench;

// What the network stage would get; kept so that no stage can be optimised away.
volatile uint64_t sentBytes = 0;

// Reads every used block into the one buffer and sums one byte of each, picked by i % kImageBlock,
// so the reads have a result. The sum goes to the volatile counter as a plain assignment.
void ReadAll(const UsedBlocks& blocks, std::vector<unsigned char>& buffer) {
    uint64_t sum = 0;
    for (size_t i = 0; i < blocks.Count(); ++i) {
        blocks.Read(i, buffer.data());
        sum += buffer[i % kImageBlock];
    }
    sentBytes = sentBytes + sum;
}

// `out` must hold kCompressedRoom bytes; a failing compress2 ends the whole program with status 1.
void Compress(int level, const unsigned char* in, std::vector<unsigned char>& out) {
    uLongf length = kCompressedRoom;
    if (compress2(out.data(), &length, in, kImageBlock, level) != Z_OK) {
        std::fprintf(stderr, "compress2 failed at level %d\n", level);
        std::exit(1);
    }
    sentBytes = sentBytes + length;
}

std::string LevelName(int level) {
    return "level " + std::to_string(level);
}

}  // namespace

int main() {
    // Data size and rounds come from the environment, with 192 MiB and 3 rounds when unset.
    const uint64_t dataMiB = MiBFromEnvironment("KV_BENCH_DATA_MIB", 192);
    const int rounds = RoundsFromEnvironment(3);
    // hardware_concurrency may report 0, so at least one core is assumed. More than three cores
    // leave two aside from the workers: 8 cores give 6 workers, while 1 to 3 cores give one.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int workers = static_cast<int>(cores > 3 ? cores - 2 : 1);
    const bool peer = PeerToolsPresent();

    TempFolder folder;
    std::printf("pipeline: making an NTFS image with %llu MiB of files...\n",
                static_cast<unsigned long long>(dataMiB));
    std::fflush(stdout);
    const NtfsImage image = MakeFilledNtfsImage(folder, dataMiB);
    UsedBlocks blocks(image.path, image.bytes);
    const uint64_t bytes = blocks.UsedClusterBytes();
    std::printf("pipeline: %zu used blocks, %.1f MiB of used clusters, %d rounds%s\n",
                blocks.Count(), static_cast<double>(bytes) / (1 << 20), rounds,
                peer ? "" : " (partclone.ntfs, gzip or pigz missing: no peer)");

    // The same blocks in memory, for compressing alone.
    std::vector<unsigned char> held(blocks.Count() * kImageBlock);
    for (size_t i = 0; i < blocks.Count(); ++i)
        blocks.Read(i, held.data() + i * kImageBlock);

    // The variants below share these two buffers by reference and capture the level by value.
    std::vector<unsigned char> readBuffer(kImageBlock), out(kCompressedRoom);
    for (int level : {0, -1, 9}) {
        std::vector<Variant> variants;
        // Push order fixes the result indexes used below: 0 read alone, 1 compress alone, 2 one
        // thread, 3 compress ahead, 4 the peer pipe, 5 partclone alone at level 0. Every variant
        // reports the same used-cluster byte count.
        variants.push_back({"read alone", [&] { ReadAll(blocks, readBuffer); }, bytes});
        variants.push_back({"compress alone, " + LevelName(level),
                            [&, level] {
                                for (size_t i = 0; i < blocks.Count(); ++i)
                                    Compress(level, held.data() + i * kImageBlock, out);
                            },
                            bytes});
        variants.push_back({"read + compress, one thread, " + LevelName(level),
                            [&, level] {
                                for (size_t i = 0; i < blocks.Count(); ++i) {
                                    blocks.Read(i, readBuffer.data());
                                    Compress(level, readBuffer.data(), out);
                                }
                            },
                            bytes});
        variants.push_back(
            {"compress ahead on " + std::to_string(workers) + " threads, " + LevelName(level),
             [&, level] {
                 // Blocks are read through the callback into buffers handed out by
                 // CompressAheadInOrder, and their compressed lengths reach the sink. A false
                 // result ends the program.
                 const bool ok = CompressAheadInOrder(
                     blocks.Count(), level, workers,
                     [&](size_t i, unsigned char* buffer) { blocks.Read(i, buffer); },
                     [](size_t, const unsigned char*, size_t length) {
                         sentBytes = sentBytes + length;
                     });
                 if (!ok)
                     std::exit(1);
             },
             bytes});
        if (peer) {
            const std::string command = PeerCommand(image.path, level);
            // The label says pigz at level 0 and gzip otherwise; the command itself comes from
            // PeerCommand.
            variants.push_back({"partclone.ntfs | " + std::string(level == 0 ? "pigz" : "gzip") +
                                    ", " + LevelName(level),
                                [command] { RunPeer(command); }, bytes});
            if (level == 0) {
                const std::string alone = PeerCommand(image.path, kPeerReadOnly);
                variants.push_back({"partclone.ntfs alone", [alone] { RunPeer(alone); }, bytes});
            }
        }
        const auto t = RunSideBySide(variants, rounds);
        PrintTimings("pipeline, " + LevelName(level), t);
        // A pipeline can at best match its slower stage, so each ratio is that stage's time over
        // the pipeline's: read 2 s, compress 3 s and one thread 5 s give 0.6.
        const double slowestStage = std::max(t[0].medianSeconds, t[1].medianSeconds);
        const std::string at = " " + LevelName(level);
        PrintRatio("pipeline" + at + ": one-thread rate / slowest of read, compress",
                   slowestStage / t[2].medianSeconds);
        PrintRatio("pipeline" + at + ": compress-ahead rate / slowest of read, compress",
                   slowestStage / t[3].medianSeconds);
        // Above 1 when compressing ahead beats one thread: 5 s against 3.2 s gives about 1.56.
        PrintRatio("pipeline" + at + ": compress-ahead rate / one-thread rate",
                   t[2].medianSeconds / t[3].medianSeconds);
        if (peer) {
            // Peer time over ours, so above 1 means ours is faster; index 4 exists only when the
            // peer tools are present.
            PrintRatio("pipeline" + at + ": one-thread rate / partclone|gzip rate",
                       t[4].medianSeconds / t[2].medianSeconds);
            PrintRatio("pipeline" + at + ": compress-ahead rate / partclone|gzip rate",
                       t[4].medianSeconds / t[3].medianSeconds);
        }
    }
    return 0;
}
