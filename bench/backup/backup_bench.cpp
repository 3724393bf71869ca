// A full backup through the service and the testbed, against its stages alone.
// An NTFS partition image holding files of random, text-like and zero data in
// equal shares is C: of a machine; the backup service runs there as a process
// of its own and backs the volume up (a one-time backup asked with "-s bstat")
// to a testbed instance, in identity mode (plink over the instance's sshd) and
// raw mode (plink -raw), at zlib levels 0, -1 and 9. Beside it, in the same
// rounds: the used blocks of the same image read alone, compressed alone at
// the same level (one core, from memory, and on as many threads as the service
// compresses ahead on, in order), plink alone carrying the same stream
// (the same compressed blocks, encoded by the library's encoder) to the same
// instance over the same path, partclone.ntfs -c piped through gzip, and that
// peer doing the same job: its output carried by plink to the same instance in
// the same mode, stored by the server as it comes (mkimg), timed until the
// server has the whole file.
//
// Times of a service run: the stream, from the server's work file appearing
// (the header has arrived) until the image is complete (the end block renamed
// it); and the whole run, from the request until the backup's row says it has
// ended (snapshot, the live commands and uploads, the fixed waits). The fixed
// waits run on the machine clock, which runs fast (KV_BENCH_CLOCK_RATE, 5):
// the real-clock figure adds them back, counted from the server's record of
// the run's commands (3 s before each raw connection's command, 15 s of
// linger before each upload's or stream's end). The service's peak memory
// (VmHWM) is read after each run, and once more on a machine whose volume
// holds a quarter of the data on a much larger sparse volume. The peak is
// started anew (/proc/<pid>/clear_refs) when the service is ready, so that it
// is the backup's own, not the start-up's.
#include "../common/ntfs_image.h"
#include "../common/ordered_compressor.h"
#include "../common/peer_clone.h"
#include "../common/plink_stream.h"
#include "../common/processor_timeline.h"
#include "../common/road_settings.h"
#include "../common/service_machine.h"
#include "../common/side_by_side.h"
#include "../common/testbed_cores.h"
#include "../common/used_blocks.h"

#include <block_pipeline.h>
#include <image_stream.h>
#include <win32/windows.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::bench {
namespace {

volatile uint64_t sink = 0;

[[noreturn]] void Fail(const std::string& what) {
    FailProgram("kvbench_backup", what);
}

struct RunTimes {
    double stream = 0;        // the data alone
    double whole = 0;         // the whole run
    double fixedWaits = 0;    // machine seconds of fixed waits in the whole run
    uint64_t peakKiB = 0;     // service's VmHWM after the run
    double busy = 0;          // processor-seconds every process spent during the data
    double testbedBusy = -1;  // of those, the testbed's cores' (when it has cores of its own)
};

struct Variant {
    std::string name;
    std::function<RunTimes()> run;
    std::vector<RunTimes> times;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rotated, and reversed every other round, so that each variant runs as often
// before as after each other one.
void RunRounds(std::vector<Variant>& variants, int rounds) {
    const size_t n = variants.size();
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < n; ++k) {
            size_t at = (k + static_cast<size_t>(round)) % n;
            if (round % 2 == 1) {
                at = n - 1 - at;
            }
            variants[at].times.push_back(variants[at].run());
        }
    }
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// Machine seconds of fixed waits in the commands the server recorded.
double FixedWaits(const std::string& records) {
    const size_t raw = Count(records, "\"mode\": \"raw\"");
    const size_t data = Count(records, "\"command\": \"mkimg ") +
                        Count(records, "\"command\": \"qmeupd ") +
                        Count(records, "\"command\": \"qmeupdc ");
    return static_cast<double>(raw) * kRawPauseSeconds + static_cast<double>(data) * kLingerSeconds;
}

void ClearFolder(const std::string& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::filesystem::remove(entry.path(), ignored);
    }
}

bool AnyFile(const std::string& folder, bool workFile) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const bool part = entry.path().extension() == ".part";
        if (part == workFile) {
            return true;
        }
    }
    return false;
}

class BackupBench {
public:
    BackupBench(TestbedInstance& testbed, ServiceMachine& machine,
                const ProcessorTimeline& processors)
        : testbed_(testbed),
          machine_(machine),
          processors_(processors),
          images_(testbed.ImageFolder(kClient)) {}

    // One full backup by the service, started and stopped around it.
    RunTimes Service(bool identityMode, int level) {
        std::string reason;
        std::filesystem::create_directories(images_);
        ClearFolder(images_);
        if (!machine_.Configure(identityMode ? 1 : 0, level, 60) ||
            !machine_.StartService(reason)) {
            Fail("service start: " + reason);
        }
        // The peak of the backup alone, not of the service's start.
        if (!machine_.ResetPeak()) {
            Fail("the service's peak memory could not be reset");
        }
        const DbBsiRow before = machine_.Bsi();
        const uint64_t logStart = std::filesystem::file_size(testbed_.CommandLogPath());
        ArrivalWatch header([this] { return AnyFile(images_, true); });
        ArrivalWatch end([this] { return AnyFile(images_, false); });
        const BenchClock::time_point start = BenchClock::now();
        if (!machine_.Ask("bstat")) {
            Fail("the service did not take the request");
        }
        DbBsiRow bsi{};
        bool ran = false;
        for (int i = 0; i < 200 * 1800; ++i) {
            bsi = machine_.Bsi();
            const bool ended =
                bsi.state == ZQSDB_STATEBSI_COMPLETED || bsi.state == ZQSDB_STATEBSI_ERROR;
            ran = ran || !ended || bsi.lastsnapsec != before.lastsnapsec;
            if (ran && ended) {
                break;
            }
            usleep(5000);
        }
        const BenchClock::time_point ended = BenchClock::now();
        RunTimes times;
        times.peakKiB = machine_.PeakKiB();
        machine_.StopService();
        if (bsi.state != ZQSDB_STATEBSI_COMPLETED || !header.Finish() || !end.Finish()) {
            Fail("the backup did not complete (" + std::to_string(bsi.errcode1) + "/" +
                 std::to_string(bsi.errcode2) + "):\n" + machine_.Log());
        }
        times.stream = SecondsBetween(header.arrived(), end.arrived());
        times.busy = processors_.BusySeconds(header.arrived(), end.arrived());
        times.testbedBusy = processors_.WatchedBusySeconds(header.arrived(), end.arrived());
        times.whole = SecondsBetween(start, ended);
        times.fixedWaits = FixedWaits(ReadWhole(testbed_.CommandLogPath()).substr(logStart));
        ClearFolder(images_);
        return times;
    }

    // plink alone carrying the stream of the same blocks at the same level.
    RunTimes Plink(bool identityMode, const std::string& inputPath, PlinkInput how) {
        const std::string image = "P.img";
        const std::string arrival = images_ + "/" + image;
        const std::string check =
            testbed_.CheckValue({kClient, image, kClientId, testbed_.address()});
        const std::string command =
            std::string("qmeupd ") + kClient + " " + image + " " + kClientId + " " + check;
        std::vector<std::string> args =
            identityMode
                ? std::vector<std::string>{"-i", testbed_.keyFile(), testbed_.address(), command}
                : std::vector<std::string>{"-raw", "-P", "5451", testbed_.address()};
        std::string input = inputPath;
        if (!identityMode) {
            // The raw port reads the command line first.
            input = inputPath + ".raw";
            std::ofstream(input, std::ios::binary | std::ios::trunc) << command << "\n";
            RunShell("cat '" + inputPath + "' >> '" + input + "'");
        }
        ArrivalWatch watch(arrival);
        const BenchClock::time_point start = BenchClock::now();
        const int status = RunPlink(args, input, how);
        if (!watch.Finish()) {
            const std::string log = ReadWhole(testbed_.CommandLogPath());
            const size_t last = log.rfind('\n', log.size() > 1 ? log.size() - 2 : 0);
            Fail("plink's stream did not arrive (exit status " + std::to_string(status) +
                 "); the testbed's last record: " +
                 log.substr(last == std::string::npos ? 0 : last + 1));
        }
        std::filesystem::remove(arrival);
        if (!identityMode) {
            std::filesystem::remove(input);
        }
        const double seconds = SecondsBetween(start, watch.arrived());
        return {seconds,
                seconds,
                0,
                0,
                processors_.BusySeconds(start, watch.arrived()),
                processors_.WatchedBusySeconds(start, watch.arrived())};
    }

    // plink alone as above while the client's side compresses as the service
    // does beside its stream (`compress` in passes, on threads of the service's
    // compressors' priority): the stage as it runs on a computer it shares with
    // the compression, caches, memory and all.
    RunTimes PlinkBesideCompression(bool identityMode, const std::string& inputPath,
                                    const std::function<void()>& compressPass) {
        std::atomic<bool> stop{false};
        std::thread compression([&] {
            // At the priority of the service's compressor threads, which the
            // threads this one starts inherit.
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
            while (!stop) {
                compressPass();
            }
        });
        RunTimes times = Plink(identityMode, inputPath, PlinkInput::File);
        stop = true;
        compression.join();
        return times;
    }

    // The peer doing the same job as the service: partclone.ntfs | gzip at the
    // same level, its output carried by plink to the same instance in the same
    // mode and stored there as it comes (mkimg, a command the raw port takes
    // too), from its start until the server has the whole file.
    RunTimes PeerOverRoad(bool identityMode, const std::string& pipeline) {
        const std::string file = identityMode ? "peer.identity.gz" : "peer.raw.gz";
        const std::string arrival = testbed_.state() + "/clients/" + kClient + "/files/" + file;
        const std::string check =
            testbed_.CheckValue({kClient, file, kClientId, testbed_.address()});
        const std::string command =
            std::string("mkimg ") + kClient + " " + file + " " + kClientId + " " + check;
        const std::string plink = identityMode ? "plink -i '" + testbed_.keyFile() + "' " +
                                                     testbed_.address() + " '" + command + "'"
                                               : "plink -raw -P 5451 " + testbed_.address();
        // The raw port reads the command line first.
        const std::string source =
            identityMode ? pipeline : "{ echo '" + command + "'; " + pipeline + "; }";
        const std::string shell =
            "bash -o pipefail -c \"" + source + " | " + plink + " >/dev/null 2>&1\"";
        std::error_code ignored;
        std::filesystem::remove(arrival, ignored);
        ArrivalWatch watch(arrival);
        const BenchClock::time_point start = BenchClock::now();
        const int status = RunShell(shell);
        if (!watch.Finish()) {
            Fail("the peer's file did not arrive over " +
                 std::string(identityMode ? "plink -i" : "plink -raw") + " (exit status " +
                 std::to_string(status) + ")");
        }
        std::filesystem::remove(arrival, ignored);
        return {SecondsBetween(start, watch.arrived()),
                SecondsBetween(start, watch.arrived()),
                0,
                0,
                processors_.BusySeconds(start, watch.arrived()),
                processors_.WatchedBusySeconds(start, watch.arrived())};
    }

private:
    TestbedInstance& testbed_;
    ServiceMachine& machine_;
    const ProcessorTimeline& processors_;
    std::string images_;
};

RunTimes Timed(const ProcessorTimeline& processors, const std::function<void()>& job) {
    const BenchClock::time_point start = BenchClock::now();
    job();
    const BenchClock::time_point end = BenchClock::now();
    const double seconds = SecondsBetween(start, end);
    return {seconds,
            seconds,
            0,
            0,
            processors.BusySeconds(start, end),
            processors.WatchedBusySeconds(start, end)};
}

// The stream of the used blocks compressed at `level`, as plink's input
// (identity mode: the stream alone); returns its bytes on the wire.
uint64_t WriteStreamOfBlocks(const std::string& path, const UsedBlocks& blocks,
                             const NtfsImage& image, const std::vector<unsigned char>& held,
                             int level) {
    StreamInputFile input(path, "", image.bytes / 512);
    std::vector<unsigned char> out(kCompressedRoom);
    for (size_t i = 0; i < blocks.Count(); ++i) {
        uLongf length = kCompressedRoom;
        compress2(out.data(), &length, held.data() + i * kImageBlock, kImageBlock, level);
        input.Add(blocks.BlockNumber(i) + 1, out.data(), static_cast<uint32_t>(length));
    }
    input.Finish();
    return input.wireBytes();
}

// The used blocks read through the machine: its volume device "\\.\C:" opened
// by this program (a process of the machine), each run of used clusters one read
// at its place over the host's socket, as the service reads its snapshot.
void ReadThroughMachine(const UsedBlocks& blocks, std::vector<unsigned char>& buffer) {
    HANDLE volume = CreateFileW(u"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        Fail("C: could not be opened: " + std::to_string(GetLastError()));
    }
    for (size_t i = 0; i < blocks.Count(); ++i) {
        blocks.ReadWith(i, buffer.data(),
                        [volume](uint64_t offset, unsigned char* into, uint32_t length) {
                            OVERLAPPED at{};
                            at.Offset = static_cast<DWORD>(offset);
                            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
                            DWORD read = 0;
                            if (!ReadFile(volume, into, length, &read, &at) || read != length) {
                                Fail("reading C: failed: " + std::to_string(GetLastError()));
                            }
                        });
        sink = sink + buffer[i % kImageBlock];
    }
    CloseHandle(volume);
}

// The zlib levels to measure: KV_BENCH_BACKUP_LEVELS ("0,-1,9", any of them), else all three.
std::vector<int> LevelsFromEnvironment() {
    std::vector<int> levels;
    const char* text = std::getenv("KV_BENCH_BACKUP_LEVELS");
    std::stringstream list(text != nullptr ? text : "");
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item == "0" || item == "-1" || item == "9") {
            levels.push_back(std::stoi(item));
        } else if (!item.empty()) {
            FailProgram("kvbench_backup", "KV_BENCH_BACKUP_LEVELS takes 0, -1 and 9, not " + item);
        }
    }
    return levels.empty() ? std::vector<int>{0, -1, 9} : levels;
}

// Where each variant of one level stands in its list (and in the tables of its
// medians); the peer comes last, when its tools are there.
enum VariantAt : size_t {
    kServiceIdentity,
    kServiceRaw,
    kReadMachine,
    kReadImageFile,
    kCompressOneCore,
    kCompressAhead,
    kCompressAheadLow,
    kPlinkIdentity,
    kPlinkRaw,
    kPlinkIdentityPiped,
    kPlinkRawPiped,
    kPlinkIdentityBeside,
    kPlinkRawBeside,
    kPeer,
    kPeerRoadIdentity,
    kPeerRoadRaw,
};

std::string LevelName(int level) {
    return "level " + std::to_string(level);
}

// A second machine whose volume holds a quarter of the data on a much larger
// sparse volume: the service's peak memory after one full backup (identity
// mode, level -1), and the volume's clusters.
struct MemoryPoint {
    uint64_t volumeBytes = 0;
    uint64_t clusters = 0;
    uint64_t peakKiB = 0;
};

MemoryPoint OtherVolumePeak(TestbedInstance& testbed, const ProcessorTimeline& processors,
                            uint64_t dataMiB, uint64_t volumeBytes, double clockRate) {
    TempFolder own;
    const NtfsImage image = MakeFilledNtfsImage(own, dataMiB, volumeBytes);
    MemoryPoint point;
    point.volumeBytes = image.bytes;
    {
        UsedBlocks blocks(image.path, image.bytes);
        point.clusters = blocks.ClusterCount();
    }
    ServiceMachine machine;
    std::string reason;
    if (!machine.Prepare(testbed, image.path, image.bytes, clockRate, kClient, kClientId, reason)) {
        Fail(reason);
    }
    BackupBench bench(testbed, machine, processors);
    point.peakKiB = bench.Service(true, -1).peakKiB;
    return point;
}

int Main() {
    const uint64_t dataMiB = MiBFromEnvironment("KV_BENCH_BACKUP_MIB", 512);
    const int rounds = RoundsFromEnvironment(1);
    const double clockRate = ClockRateFromEnvironment(5.0);
    const bool peer = PeerToolsPresent();
    // As many compressing threads as the service starts (at least one here).
    const unsigned compressors =
        std::max(1u, kvws::CompressorThreadsFor(std::thread::hardware_concurrency()));

    TempFolder temp;
    const std::string folder = temp.Path("road");
    std::filesystem::create_directories(folder);
    TestbedInstance testbed;
    if (!StartProgramTestbed("kvbench_backup", testbed, folder, kClient, kPassword, kClientId)) {
        return 0;
    }

    printf("backup: making an NTFS image with %llu MiB of files...\n",
           static_cast<unsigned long long>(dataMiB));
    fflush(stdout);
    const NtfsImage image = MakeFilledNtfsImage(temp, dataMiB);
    UsedBlocks blocks(image.path, image.bytes);
    const uint64_t bytes = blocks.UsedClusterBytes();
    std::vector<unsigned char> held(blocks.Count() * kImageBlock);
    for (size_t i = 0; i < blocks.Count(); ++i) {
        blocks.Read(i, held.data() + i * kImageBlock);
    }
    auto machine = std::make_unique<ServiceMachine>();
    std::string reason;
    if (!machine->Prepare(testbed, image.path, image.bytes, clockRate, kClient, kClientId,
                          reason)) {
        Fail(reason);
    }
    printf(
        "backup: volume of %.1f MiB, %zu used blocks, %.1f MiB of used clusters, %d rounds, "
        "machine clock %.3gx%s\n",
        image.bytes / 1048576.0, blocks.Count(), bytes / 1048576.0, rounds, clockRate,
        peer ? "" : " (partclone.ntfs, gzip or pigz missing: no peer)");
    fflush(stdout);

    const ProcessorTimeline processors(TestbedCores());
    BackupBench bench(testbed, *machine, processors);
    std::vector<unsigned char> buffer(kImageBlock);
    std::vector<unsigned char> out(kCompressedRoom);
    uint64_t largestPeakKiB = 0;
    uint64_t peakForMemory = 0;
    for (int level : LevelsFromEnvironment()) {
        const std::string input = temp.Path("stream.input");
        const uint64_t wire = WriteStreamOfBlocks(input, blocks, image, held, level);
        std::vector<Variant> variants;
        variants.push_back(
            {"service, identity mode", [&, level] { return bench.Service(true, level); }, {}});
        variants.push_back(
            {"service, raw mode", [&, level] { return bench.Service(false, level); }, {}});
        variants.push_back(
            {"(a) read alone, the machine's C:",
             [&] { return Timed(processors, [&] { ReadThroughMachine(blocks, buffer); }); },
             {}});
        variants.push_back({"(a) read alone, the image file",
                            [&] {
                                return Timed(processors, [&] {
                                    for (size_t i = 0; i < blocks.Count(); ++i) {
                                        blocks.Read(i, buffer.data());
                                        sink = sink + buffer[i % kImageBlock];
                                    }
                                });
                            },
                            {}});
        variants.push_back({"(b) compress alone, one core",
                            [&, level] {
                                return Timed(processors, [&] {
                                    for (size_t i = 0; i < blocks.Count(); ++i) {
                                        uLongf length = kCompressedRoom;
                                        compress2(out.data(), &length,
                                                  held.data() + i * kImageBlock, kImageBlock,
                                                  level);
                                        sink = sink + length;
                                    }
                                });
                            },
                            {}});
        variants.push_back(
            {"(b) compress ahead, " + std::to_string(compressors) + " threads",
             [&, level] {
                 return Timed(processors, [&] {
                     const bool ok = CompressAheadInOrder(
                         blocks.Count(), level, static_cast<int>(compressors),
                         [&](size_t i, unsigned char* into) {
                             std::memcpy(into, held.data() + i * kImageBlock, kImageBlock);
                         },
                         [](size_t, const unsigned char*, size_t length) { sink = sink + length; });
                     if (!ok) {
                         Fail("a block did not compress");
                     }
                 });
             },
             {}});
        // The same at the priority of the service's compressing threads, which
        // the threads started by this one inherit: what the service's
        // compression gets of a computer whose every core is busy.
        variants.push_back(
            {"(b) compress ahead, their priority",
             [&, level] {
                 return Timed(processors, [&] {
                     bool ok = false;
                     std::thread lower([&] {
                         SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
                         ok = CompressAheadInOrder(
                             blocks.Count(), level, static_cast<int>(compressors),
                             [&](size_t i, unsigned char* into) {
                                 std::memcpy(into, held.data() + i * kImageBlock, kImageBlock);
                             },
                             [](size_t, const unsigned char*, size_t length) {
                                 sink = sink + length;
                             });
                     });
                     lower.join();
                     if (!ok) {
                         Fail("a block did not compress");
                     }
                 });
             },
             {}});
        variants.push_back({"(c) plink alone, identity mode",
                            [&] { return bench.Plink(true, input, PlinkInput::File); },
                            {}});
        variants.push_back({"(c) plink alone, raw mode",
                            [&] { return bench.Plink(false, input, PlinkInput::File); },
                            {}});
        // plink fed as the service feeds it: through a pipe of 65,536 bytes.
        variants.push_back({"(c) plink alone, identity, piped",
                            [&] { return bench.Plink(true, input, PlinkInput::Pipe); },
                            {}});
        variants.push_back({"(c) plink alone, raw, piped",
                            [&] { return bench.Plink(false, input, PlinkInput::Pipe); },
                            {}});
        // plink as in (c), with the blocks compressed as in (b) beside it, over
        // and over: a pass of 512 blocks at a time until plink is through.
        size_t nextPass = 0;
        const auto compressPass = [&, level] {
            const size_t first = nextPass % blocks.Count();
            const size_t count = std::min<size_t>(512, blocks.Count() - first);
            nextPass = first + count;
            CompressAheadInOrder(
                count, level, static_cast<int>(compressors),
                [&](size_t i, unsigned char* into) {
                    std::memcpy(into, held.data() + (first + i) * kImageBlock, kImageBlock);
                },
                [](size_t, const unsigned char*, size_t length) { sink = sink + length; });
        };
        variants.push_back({"(c) plink alone, identity, beside (b)",
                            [&] { return bench.PlinkBesideCompression(true, input, compressPass); },
                            {}});
        variants.push_back(
            {"(c) plink alone, raw, beside (b)",
             [&] { return bench.PlinkBesideCompression(false, input, compressPass); },
             {}});
        if (peer) {
            const std::string command = PeerCommand(image.path, level);
            variants.push_back(
                {std::string("(d) partclone.ntfs | ") + (level == 0 ? "pigz -0 -p 1" : "gzip"),
                 [&processors, command] { return Timed(processors, [&] { RunPeer(command); }); },
                 {}});
            const std::string pipeline = PeerPipeline(image.path, level);
            variants.push_back({"(e) peer over the road, identity mode",
                                [&bench, pipeline] { return bench.PeerOverRoad(true, pipeline); },
                                {}});
            variants.push_back({"(e) peer over the road, raw mode",
                                [&bench, pipeline] { return bench.PeerOverRoad(false, pipeline); },
                                {}});
        }
        if (variants.size() != (peer ? kPeerRoadRaw + 1 : kPeer)) {
            Fail("the variants are not in the order the ratios read them");
        }
        RunRounds(variants, rounds);
        std::filesystem::remove(input);

        printf("\nfull backup, %s: %.1f MiB of used clusters, %.1f MiB on the wire\n",
               LevelName(level).c_str(), bytes / 1048576.0, wire / 1048576.0);
        printf("%-38s %9s %10s %9s %10s %12s %10s %8s %6s %9s\n", "variant (medians)", "data s",
               "MiB/s", "whole s", "MiB/s", "whole, real", "peak KiB", "cpu s", "cores",
               "testbed s");
        std::vector<double> data(variants.size());
        std::vector<double> busy(variants.size());
        std::vector<double> testbedBusy(variants.size());
        std::vector<double> whole(variants.size());
        std::vector<double> real(variants.size());
        for (size_t v = 0; v < variants.size(); ++v) {
            std::vector<double> d;
            std::vector<double> w;
            std::vector<double> r;
            std::vector<double> b;
            std::vector<double> tb;
            uint64_t peak = 0;
            for (const RunTimes& t : variants[v].times) {
                d.push_back(t.stream);
                w.push_back(t.whole);
                r.push_back(t.whole + t.fixedWaits * (1.0 - 1.0 / clockRate));
                b.push_back(t.busy);
                tb.push_back(t.testbedBusy);
                peak = std::max(peak, t.peakKiB);
            }
            data[v] = Median(d);
            whole[v] = Median(w);
            real[v] = Median(r);
            busy[v] = Median(b);
            testbedBusy[v] = Median(tb);
            largestPeakKiB = std::max(largestPeakKiB, peak);
            if (v == kServiceIdentity && level == -1) {
                peakForMemory = peak;
            }
            const double mib = bytes / 1048576.0;
            char testbedText[32] = "-";
            if (testbedBusy[v] >= 0) {
                std::snprintf(testbedText, sizeof testbedText, "%.2f", testbedBusy[v]);
            }
            printf("%-38s %9.3f %10.1f %9.3f %10.1f %12.3f %10s %8.2f %6.2f %9s\n",
                   variants[v].name.c_str(), data[v], mib / data[v], whole[v], mib / whole[v],
                   real[v], peak != 0 ? std::to_string(peak).c_str() : "-", busy[v],
                   busy[v] / data[v], testbedText);
        }
        const std::string at = "backup " + LevelName(level);
        for (size_t mode : {kServiceIdentity, kServiceRaw}) {
            const bool identity = mode == kServiceIdentity;
            const std::string m = at + (identity ? ", identity" : ", raw");
            const double read = data[kReadMachine];
            const double plink = data[identity ? kPlinkIdentity : kPlinkRaw];
            const double slowest = std::max({read, data[kCompressOneCore], plink});
            const double slowestAhead = std::max({read, data[kCompressAhead], plink});
            PrintRatio(m + ": stream rate / slowest of read (machine), compress, plink",
                       slowest / data[mode]);
            PrintRatio(m + ": stream rate / slowest of read (machine), compress ahead, plink",
                       slowestAhead / data[mode]);
            PrintRatio(m + ": stream rate / plink alone", plink / data[mode]);
            const double piped = data[identity ? kPlinkIdentityPiped : kPlinkRawPiped];
            PrintRatio(m + ": stream rate / slowest of read (machine), compress ahead, plink piped",
                       std::max({read, data[kCompressAhead], piped}) / data[mode]);
            PrintRatio(m + ": stream rate / plink alone, piped", piped / data[mode]);
            // The stage where it shares the computer with the compression, as
            // it does in the stream.
            const double beside = data[identity ? kPlinkIdentityBeside : kPlinkRawBeside];
            PrintRatio(m + ": stream rate / plink beside compression", beside / data[mode]);
            PrintRatio(
                m + ": stream rate / slowest of read (machine), compress ahead, plink beside "
                    "compression",
                std::max({read, data[kCompressAhead], beside}) / data[mode]);
            {
                // The stage that limits the headline, as the service meets it.
                const std::pair<double, const char*> stages[] = {
                    {read, "(a) read"},
                    {data[kCompressAhead], "(b) compress ahead"},
                    {beside, "(c) plink beside (b)"}};
                const auto& limit = *std::max_element(
                    std::begin(stages), std::end(stages),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
                const double mib = bytes / 1048576.0;
                printf(
                    "%s: slowest stage beside the compression: %s, %.1f MiB/s; stream %.1f "
                    "MiB/s (%.3f of it)\n",
                    m.c_str(), limit.second, mib / limit.first, mib / data[mode],
                    limit.first / data[mode]);
                PrintRate(m + ": stream", mib / data[mode]);
                PrintRate(m + ": (a) read, machine", mib / read);
                PrintRate(m + ": (b) compress ahead", mib / data[kCompressAhead]);
                PrintRate(m + ": (c) plink alone", mib / plink);
                PrintRate(m + ": (c) plink beside (b)", mib / beside);
                if (peer) {
                    PrintRate(m + ": (d) peer, local pipe", mib / data[kPeer]);
                    PrintRate(m + ": (e) peer over the same road",
                              mib / data[identity ? kPeerRoadIdentity : kPeerRoadRaw]);
                }
            }
            if (testbedBusy[mode] >= 0) {
                // What the server's side spent on the same bytes.
                const size_t alone = identity ? kPlinkIdentity : kPlinkRaw;
                PrintRatio(m + ": testbed's processor time, stream / plink alone",
                           testbedBusy[mode] / testbedBusy[alone]);
                PrintRatio(m + ": testbed's processor time, plink beside compression / alone",
                           testbedBusy[identity ? kPlinkIdentityBeside : kPlinkRawBeside] /
                               testbedBusy[alone]);
            }
            PrintRatio(m + ": stream rate / compress alone, one core",
                       data[kCompressOneCore] / data[mode]);
            PrintRatio(m + ": stream rate / compress ahead", data[kCompressAhead] / data[mode]);
            PrintRatio(m + ": stream rate / compress ahead at the compressors' priority",
                       data[kCompressAheadLow] / data[mode]);
            PrintRatio(m + ": stream rate / read alone (machine)", read / data[mode]);
            // Every process's processor time during the stream against its
            // stages' alone (each run alone also counts whatever else ran).
            const double stagesBusy = busy[kReadMachine] + busy[kCompressAhead] +
                                      busy[identity ? kPlinkIdentityPiped : kPlinkRawPiped];
            PrintRatio(m + ": processor time during the stream / its stages' alone (a, b ahead, "
                           "c piped)",
                       busy[mode] / stagesBusy);
            PrintRatio(m + ": whole-run rate / slowest stage", slowest / whole[mode]);
            PrintRatio(m + ": whole-run rate, real clock / slowest stage", slowest / real[mode]);
            if (peer) {
                // The peer doing the same job: its file carried to the same
                // server over the same road.
                const double road = data[identity ? kPeerRoadIdentity : kPeerRoadRaw];
                PrintRatio(m + ": stream rate / peer over the same road", road / data[mode]);
                PrintRatio(m + ": peer over the same road rate / partclone|gzip rate",
                           data[kPeer] / road);
                PrintRatio(m + ": stream rate / partclone|gzip rate", data[kPeer] / data[mode]);
                PrintRatio(m + ": whole-run rate / partclone|gzip rate", data[kPeer] / whole[mode]);
                PrintRatio(m + ": whole-run rate, real clock / partclone|gzip rate",
                           data[kPeer] / real[mode]);
            }
        }
        fflush(stdout);
    }

    // Peak memory against the data and the volume: a quarter of the data on a
    // much larger sparse volume, on a machine of its own (the first one is gone).
    machine.reset();
    if (peakForMemory == 0) {
        printf("\nbackup: memory against the volume is compared at level -1, not measured here\n");
        testbed.Stop();
        return 0;
    }
    const uint64_t smallMiB = std::max<uint64_t>(dataMiB / 4, 16);
    const uint64_t largeGiB = MiBFromEnvironment("KV_BENCH_BACKUP_LARGE_GIB", 32);
    printf("\nbackup: memory, a second machine with %llu MiB of files on %llu GiB...\n",
           static_cast<unsigned long long>(smallMiB), static_cast<unsigned long long>(largeGiB));
    fflush(stdout);
    const MemoryPoint other =
        OtherVolumePeak(testbed, processors, smallMiB, largeGiB << 30, clockRate);
    const uint64_t clusters = blocks.ClusterCount();
    // One bit per cluster (the bitmap) and one bit per 64 KB block (the change map).
    const double moreClusters = static_cast<double>(other.clusters) - static_cast<double>(clusters);
    const double expectedKiB = (moreClusters / 8 + moreClusters * 4096 / kImageBlock / 8) / 1024;
    printf("service's peak memory (VmHWM), identity mode, level -1:\n");
    printf("  volume %8.1f MiB, %9llu clusters, %7.1f MiB used: %llu KiB\n",
           image.bytes / 1048576.0, static_cast<unsigned long long>(clusters), bytes / 1048576.0,
           static_cast<unsigned long long>(peakForMemory));
    printf("  volume %8.1f MiB, %9llu clusters, %7.1f MiB of files: %llu KiB\n",
           other.volumeBytes / 1048576.0, static_cast<unsigned long long>(other.clusters),
           static_cast<double>(smallMiB), static_cast<unsigned long long>(other.peakKiB));
    printf("  growth %lld KiB; bitmap and change map bits of the added clusters: %.1f KiB\n",
           static_cast<long long>(other.peakKiB) - static_cast<long long>(peakForMemory),
           expectedKiB);
    printf("  largest peak of all runs: %llu KiB\n",
           static_cast<unsigned long long>(largestPeakKiB));
    PrintRatio("backup: service's peak memory, large volume (1/4 data) / small volume",
               static_cast<double>(other.peakKiB) / static_cast<double>(peakForMemory));
    PrintRatio("backup: volume size, large / small",
               static_cast<double>(other.volumeBytes) / static_cast<double>(image.bytes));
    PrintRatio(
        "backup: peak memory growth / bitmap and change map bits of the added clusters",
        (static_cast<double>(other.peakKiB) - static_cast<double>(peakForMemory)) / expectedKiB);
    testbed.Stop();
    return 0;
}

}  // namespace
}  // namespace kv::bench

int main() {
    return kv::bench::Main();
}
