// One protection sync against the number of changed blocks and the volume's
// size. A machine's C: is a sparse NTFS volume (1 GiB, then 100 GiB) holding
// one file of 10,000 64 KB blocks of zeros (allocated: the server's copies of
// the image stay cheap where they skip zeros); the backup service runs as
// a process of its own, takes a protection backup to a testbed instance
// (identity mode, level -1) and then syncs. Before each measured sync the
// syncs are paused (the service's pause value), 4 KiB of the file are
// rewritten through the machine in 1, 100 or 10,000 different 64 KB blocks
// (each write one cluster), and the pause is lifted: the next sync carries
// those blocks (and the few the file system changes besides).
//
// The sync is timed on the server's side, from its record of the commands
// (one line per command when it ends, noted here as it appears): from the end
// of the sync's first command ("live check") to the end of its last ("live
// ciben"); between them the snapshot, "live cibst", the stream of the changed
// blocks (qmeupdc) with its fixed linger, the snapshot's release is after it.
// The stream is timed from the server's work copy of the image appearing to
// the image being replaced; the server makes that copy first (the data of the
// image, its holes skipped), the stand-in's own cost, given apart (the copy
// has ended when the work file has the image's size) and overlapping the
// client's linger when few blocks follow.
#include "../common/ntfs_image.h"
#include "../common/plink_stream.h"
#include "../common/road_settings.h"
#include "../common/service_machine.h"
#include "../common/side_by_side.h"
#include "../common/used_blocks.h"

#include <kvStateDb.h>
#include <win32/windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kv::bench {
namespace {

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kFileBlocks = 10000;
constexpr uint64_t kChangeBytes = 4096;
constexpr const char16_t* kFileName = u"\\changes.bin";

[[noreturn]] void Fail(const std::string& what) {
    FailProgram("kvbench_sync", what);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The number of blocks in the server's "blocks" text ("1-3,17,...").
uint64_t CountBlocks(const std::string& record) {
    const std::string key = "\"blocks\": \"";
    const size_t at = record.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    const std::string text =
        record.substr(at + key.size(), record.find('"', at + key.size()) - at - key.size());
    uint64_t count = 0;
    size_t from = 0;
    while (from < text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string item = text.substr(from, comma - from);
        const size_t dash = item.find('-');
        count += dash == std::string::npos
                     ? 1
                     : std::stoull(item.substr(dash + 1)) - std::stoull(item.substr(0, dash)) + 1;
        from = comma + 1;
    }
    return count;
}

// Watches the server's side of one sync from a thread of its own: every new
// line of its command record, the work copy of the image appearing, reaching
// the image's size, and going (the image replaced), each with the moment seen.
class ServerWatch {
public:
    ServerWatch(std::string log, std::string images, uint64_t imageBytes)
        : log_(std::move(log)), images_(std::move(images)), imageBytes_(imageBytes) {
        offset_ = FileSize(log_);
        thread_ = std::thread([this] { Watch(); });
    }
    ~ServerWatch() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The moment a line holding `text` was seen, and the line; false when none yet.
    bool Line(const std::string& text, BenchClock::time_point* when, std::string* line) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [seen, content] : lines_) {
            if (content.find(text) != std::string::npos) {
                *when = seen;
                if (line != nullptr) {
                    *line = content;
                }
                return true;
            }
        }
        return false;
    }
    bool copyStarted = false;
    bool copyDone = false;
    bool copyGone = false;
    BenchClock::time_point copyStart, copyEnd, replaced;

private:
    static uint64_t FileSize(const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    }
    std::string WorkCopy() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(images_, ignored)) {
            if (entry.path().extension() == ".cpart") {
                return entry.path().string();
            }
        }
        return {};
    }
    void Watch() {
        std::string pending;
        std::string copy;
        while (!stop_.load()) {
            const BenchClock::time_point now = BenchClock::now();
            if (FileSize(log_) > offset_) {
                std::ifstream in(log_, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(offset_));
                std::string added((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
                offset_ += added.size();
                pending += added;
                for (size_t end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    std::lock_guard<std::mutex> hold(lock_);
                    lines_.emplace_back(now, pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            if (!copyStarted) {
                copy = WorkCopy();
                if (!copy.empty()) {
                    copyStarted = true;
                    copyStart = now;
                }
            }
            if (copyStarted && !copyDone && FileSize(copy) >= imageBytes_) {
                copyDone = true;
                copyEnd = now;
            }
            if (copyStarted && !copyGone && !std::filesystem::exists(copy)) {
                copyGone = true;
                replaced = now;
                if (!copyDone) {
                    copyDone = true;
                    copyEnd = now;
                }
            }
            timespec pause{0, 200000};
            nanosleep(&pause, nullptr);
        }
    }

    std::string log_;
    std::string images_;
    uint64_t imageBytes_;
    uint64_t offset_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<BenchClock::time_point, std::string>> lines_;
    std::thread thread_;
};

struct SyncTimes {
    double sync = 0;      // live check .. live ciben, on the server
    double copy = 0;      // the server's work copy of the image
    double stream = 0;    // the copy's appearance .. the image replaced
    uint64_t blocks = 0;  // blocks the stream carried
};

class SyncBench {
public:
    SyncBench(TestbedInstance& testbed, ServiceMachine& machine, uint64_t volumeBytes)
        : testbed_(testbed), machine_(machine), volumeBytes_(volumeBytes) {}

    void StartProtection() {
        std::string reason;
        if (!machine_.Configure(1, -1, 1) || !machine_.StartService(reason)) {
            Fail("service start: " + reason);
        }
        if (!machine_.Ask("bprot")) {
            Fail("the service did not take the request");
        }
        for (int i = 0; i < 100 * 1800; ++i) {
            const DbBsiRow bsi = machine_.Bsi();
            if (bsi.state == ZQSDB_STATEBSI_ERROR) {
                Fail("the protection backup failed:\n" + machine_.Log());
            }
            if (bsi.state == ZQSDB_STATEBSI_COMPLETED &&
                machine_.Cib().state == ZQSDB_STATECIB_ACT) {
                return;
            }
            usleep(10000);
        }
        Fail("the protection backup did not end:\n" + machine_.Log());
    }

    // Waits until no sync runs, with the syncs paused.
    void PauseSyncs() {
        if (!machine_.SetPrivate(KVW_CIB_PAUSE, true)) {
            Fail("the pause could not be set");
        }
        for (int i = 0; i < 100 * 1800; ++i) {
            if (machine_.Cib().state == ZQSDB_STATECIB_ACT) {
                return;
            }
            usleep(10000);
        }
        Fail("a sync did not end:\n" + machine_.Log());
    }

    // Rewrites 4 KiB in `changes` different 64 KB blocks of the file, spread over it.
    void Change(uint64_t changes, uint64_t round) {
        HANDLE file =
            CreateFileW(u"C:\\changes.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            Fail("the file could not be opened: " + std::to_string(GetLastError()));
        }
        std::mt19937_64 random(round * 7919 + changes);
        std::vector<unsigned char> data(kChangeBytes);
        const uint64_t stride = kFileBlocks / changes;
        for (uint64_t i = 0; i < changes; ++i) {
            for (unsigned char& c : data) {
                c = static_cast<unsigned char>(random());
            }
            LARGE_INTEGER at{};
            at.QuadPart = static_cast<LONGLONG>(i * stride * kBlock + (round % 16) * kChangeBytes);
            DWORD written = 0;
            if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
                !WriteFile(file, data.data(), kChangeBytes, &written, nullptr) ||
                written != kChangeBytes) {
                Fail("a change could not be written: " + std::to_string(GetLastError()));
            }
        }
        CloseHandle(file);
    }

    // Lifts the pause and times the sync that follows.
    SyncTimes Sync() {
        ServerWatch watch(testbed_.CommandLogPath(), testbed_.ImageFolder(kClient), volumeBytes_);
        if (!machine_.SetPrivate(KVW_CIB_PAUSE, false)) {
            Fail("the pause could not be lifted");
        }
        BenchClock::time_point check, ciben;
        std::string stream;
        BenchClock::time_point streamSeen;
        for (int i = 0; i < 100 * 1800; ++i) {
            if (watch.Line("\"command\": \"live ciben", &ciben, nullptr)) {
                break;
            }
            const DbCibRow cib = machine_.Cib();
            if (cib.errcode1 != 0) {
                Fail("the sync failed (" + std::to_string(cib.errcode1) + "/" +
                     std::to_string(cib.errcode2) + "):\n" + machine_.Log());
            }
            usleep(2000);
        }
        watch.Stop();
        if (!watch.Line("\"command\": \"live check", &check, nullptr) ||
            !watch.Line("\"command\": \"live ciben", &ciben, nullptr) ||
            !watch.Line("\"command\": \"qmeupdc ", &streamSeen, &stream) || !watch.copyGone) {
            Fail("the sync's commands were not all seen:\n" + machine_.Log());
        }
        SyncTimes times;
        times.sync = SecondsBetween(check, ciben);
        times.copy = SecondsBetween(watch.copyStart, watch.copyEnd);
        times.stream = SecondsBetween(watch.copyStart, watch.replaced);
        times.blocks = CountBlocks(stream);
        return times;
    }

private:
    TestbedInstance& testbed_;
    ServiceMachine& machine_;
    uint64_t volumeBytes_;
};

struct Point {
    uint64_t changes = 0;
    std::vector<SyncTimes> times;
    double sync = 0;
    double copy = 0;
    double stream = 0;
    double blocks = 0;
};

// One volume size: a machine of its own, its protection backup, then `rounds`
// syncs of each number of changes (in rotated order).
std::vector<Point> MeasureVolume(TestbedInstance& testbed, uint64_t volumeBytes, int rounds,
                                 double clockRate) {
    TempFolder folder;
    const NtfsImage image = MakeNtfsImage(folder, "sync.img", volumeBytes);
    FillNtfsImage(image, [](KvVolume* volume) {
        WriteVolumeFile(volume, kFileName, DataKind::Zeros, kFileBlocks * kBlock, 1);
    });
    {
        UsedBlocks used(image.path, image.bytes);
        printf("sync: the volume has %zu used blocks of 64 KB\n", used.Count());
        fflush(stdout);
    }
    ServiceMachine machine;
    std::string reason;
    if (!machine.Prepare(testbed, image.path, image.bytes, clockRate, kClient, kClientId, reason)) {
        Fail(reason);
    }
    std::filesystem::remove(image.path);  // the machine has its own copy
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(testbed.ImageFolder(kClient), ignored)) {
        std::filesystem::remove(entry.path(), ignored);
    }
    SyncBench bench(testbed, machine, volumeBytes);
    bench.StartProtection();
    std::vector<Point> points = {{1, {}}, {100, {}}, {10000, {}}};
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up, unmeasured
        for (size_t k = 0; k < points.size(); ++k) {
            Point& point = points[(k + static_cast<size_t>(std::max(round, 0))) % points.size()];
            bench.PauseSyncs();
            bench.Change(point.changes, static_cast<uint64_t>(round + 1));
            const SyncTimes times = bench.Sync();
            if (round >= 0) {
                point.times.push_back(times);
            }
        }
    }
    machine.StopService();
    for (Point& point : points) {
        std::vector<double> sync, copy, stream, blocks;
        for (const SyncTimes& t : point.times) {
            sync.push_back(t.sync);
            copy.push_back(t.copy);
            stream.push_back(t.stream);
            blocks.push_back(static_cast<double>(t.blocks));
        }
        point.sync = Median(sync);
        point.copy = Median(copy);
        point.stream = Median(stream);
        point.blocks = Median(blocks);
    }
    return points;
}

// Least squares of time = fixed + perBlock * blocks.
void FitAffine(const std::vector<Point>& points, double Point::*time, double* fixed,
               double* perBlock) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Point& p : points) {
        n += 1;
        sx += p.blocks;
        sy += p.*time;
        sxx += p.blocks * p.blocks;
        sxy += p.blocks * (p.*time);
    }
    *perBlock = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    *fixed = (sy - *perBlock * sx) / n;
}

int Main() {
    const int rounds = RoundsFromEnvironment(2);
    const uint64_t smallGiB = MiBFromEnvironment("KV_BENCH_SYNC_SMALL_GIB", 1);
    const uint64_t largeGiB = MiBFromEnvironment("KV_BENCH_SYNC_LARGE_GIB", 100);
    const double clockRate = ClockRateFromEnvironment(4.0);

    TempFolder temp;
    const std::string folder = temp.Path("road");
    std::filesystem::create_directories(folder);
    TestbedInstance testbed;
    if (!StartProgramTestbed("kvbench_sync", testbed, folder, kClient, kPassword, kClientId)) {
        return 0;
    }
    printf(
        "sync: identity mode, level -1, a file of %llu blocks of 64 KB, 4 KiB changes, %d "
        "rounds, machine clock %.3gx\n",
        static_cast<unsigned long long>(kFileBlocks), rounds, clockRate);
    std::map<uint64_t, std::vector<Point>> bySize;
    for (uint64_t gib : {smallGiB, largeGiB}) {
        printf("sync: %llu GiB volume...\n", static_cast<unsigned long long>(gib));
        fflush(stdout);
        bySize[gib] = MeasureVolume(testbed, gib << 30, rounds, clockRate);
        printf("%-10s %8s %10s %14s %10s %14s\n", "changes", "blocks", "sync s", "server copy s",
               "stream s", "sync, real");
        for (const Point& p : bySize[gib]) {
            printf("%-10llu %8.0f %10.3f %14.3f %10.3f %14.3f\n",
                   static_cast<unsigned long long>(p.changes), p.blocks, p.sync, p.copy, p.stream,
                   p.sync + kLingerSeconds * (1.0 - 1.0 / clockRate));
        }
        fflush(stdout);
    }

    const std::vector<Point>& small = bySize[smallGiB];
    const std::vector<Point>& large = bySize[largeGiB];
    const std::string sizes =
        std::to_string(largeGiB) + " GiB / " + std::to_string(smallGiB) + " GiB";
    for (size_t i = 0; i < small.size(); ++i) {
        PrintRatio("sync, " + std::to_string(small[i].changes) + " changes, " + sizes,
                   large[i].sync / small[i].sync);
    }
    double fixed[2] = {};
    double slope[2] = {};
    for (int k = 0; k < 2; ++k) {
        const std::vector<Point>& points = k == 0 ? small : large;
        const std::string label = std::to_string(k == 0 ? smallGiB : largeGiB) + " GiB";
        FitAffine(points, &Point::sync, &fixed[k], &slope[k]);
        printf("sync, %s: %.3f s + %.4f ms per block (least squares over the three points)\n",
               label.c_str(), fixed[k], slope[k] * 1000);
        // How far the middle point lies from the line through the outer two.
        const Point& a = points.front();
        const Point& b = points.back();
        const Point& m = points[1];
        const double line =
            a.sync + (b.sync - a.sync) * (m.blocks - a.blocks) / (b.blocks - a.blocks);
        PrintRatio("sync, " + label + ": 100 changes, measured / line through 1 and 10,000",
                   m.sync / line);
        PrintRatio("sync, " + label + ": fixed cost per sync (s)", fixed[k]);
        PrintRatio("sync, " + label + ": cost per block (ms)", slope[k] * 1000);
    }
    PrintRatio("sync, fixed cost, " + sizes, fixed[1] / fixed[0]);
    PrintRatio("sync, cost per block, " + sizes, slope[1] / slope[0]);
    testbed.Stop();
    return 0;
}

}  // namespace
}  // namespace kv::bench

int main() {
    return kv::bench::Main();
}
