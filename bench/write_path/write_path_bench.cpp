// The write path through a volume's device stack with and without kvLower: 4 KiB
// writes at random places and 1 MiB writes in sequence, each built and sent as
// the machine host sends a user's WriteFile. One in-memory volume carries the
// kvLower module; a write sent to the top of its stack passes the filter, a
// write sent to the volume device itself does not. Both reach the same memory
// through the same I/O manager calls, so what differs is the cost of the filter
// on each request (its stack location, the marking under the map's spin lock).
#include "../common/side_by_side.h"
#include "../common/sample_data.h"
#include "write_workloads.h"

#include <ntkernel/fake_volume.h>

#include <cstdio>
#include <cstdlib>

namespace {

using kv::bench::MustSucceed;
using kv::bench::Variant;
using kv::bench::WriteWorkload;

// The in-memory volume device with kvLower loaded and attached above it.
class FilteredVolume {
public:
    explicit FilteredVolume(ULONGLONG bytes) {
        MustSucceed(KvFakeVolumeCreate(bytes, &volume_), "KvFakeVolumeCreate");
        MustSucceed(KvHostLoadDriverModule(KVLOWER_MODULE, u"kvLower", &driver_),
                    "loading kvLower");
        MustSucceed(KvHostAddDevice(driver_, volume_), "kvLower AddDevice");
        // The mount's first disk query: kvLower makes its map here.
        GET_LENGTH_INFORMATION length{};
        MustSucceed(KvHostDeviceIoControl(volume_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                          sizeof length, nullptr),
                    "IOCTL_DISK_GET_LENGTH_INFO");
    }
    ~FilteredVolume() {
        KvHostSendSimpleRequest(volume_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        KvHostUnloadDriver(driver_);
        KvFakeVolumeDelete(volume_);
    }
    FilteredVolume(const FilteredVolume&) = delete;
    FilteredVolume& operator=(const FilteredVolume&) = delete;

    PDEVICE_OBJECT Top() const { return IoGetAttachedDevice(volume_); }
    PDEVICE_OBJECT Bottom() const { return volume_; }

private:
    PDEVICE_OBJECT volume_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace

int main() {
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    const ULONGLONG volumeBytes = kv::bench::MiBFromEnvironment("KV_BENCH_WRITE_MIB", 256) << 20;
    const int rounds = kv::bench::RoundsFromEnvironment(15);
    FilteredVolume volume(volumeBytes);
    std::vector<unsigned char> data =
        kv::bench::MakeSample(kv::bench::DataKind::Random, 1, 1 << 20);

    std::printf("write path: %llu MiB in-memory volume, %d rounds\n",
                static_cast<unsigned long long>(volumeBytes >> 20), rounds);
    const WriteWorkload workloads[] = {kv::bench::RandomSmallWrites(volumeBytes, 65536),
                                       kv::bench::SequentialLargeWrites(volumeBytes, 4)};
    for (const WriteWorkload& w : workloads) {
        const uint64_t bytes = w.Bytes();
        auto runOn = [&w, &data](PDEVICE_OBJECT target) {
            return [&w, &data, target] {
                for (ULONGLONG offset : w.offsets)
                    kv::bench::WriteIrp(target, data.data(), w.length, offset);
            };
        };
        std::vector<Variant> variants = {{"without kvLower", runOn(volume.Bottom()), bytes},
                                         {"with kvLower", runOn(volume.Top()), bytes}};
        const auto timings = kv::bench::RunSideBySide(variants, rounds);
        kv::bench::PrintTimings(
            "write path, " + w.name + " (" + std::to_string(w.offsets.size()) + " writes)",
            timings);
        kv::bench::PrintRatio("write path " + w.name + ": time with kvLower / without",
                              timings[1].medianSeconds / timings[0].medianSeconds);
        // The best rounds, where the machine's other work disturbed least.
        kv::bench::PrintRatio("write path " + w.name + ": best rounds, with kvLower / without",
                              timings[1].minSeconds / timings[0].minSeconds);
    }
    return 0;
}
