// The write path through a volume's device stack with and without kvLower: 4 KiB
// writes at random places and 1 MiB writes in sequence, each built and sent as
// the machine host sends a user's WriteFile. One in-memory volume carries the
// kvLower module; a write sent to the top of its stack passes the filter, a
// write sent to the volume device itself does not. Both reach the same memory
// through the same I/O manager calls, so what differs is the cost of the filter
// on each request (its stack location, the marking under the map's spin lock).
#include "../common/side_by_side.h"
#include "../common/sample_data.h"

#include <ntkernel/fake_volume.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using kv::bench::Variant;

void MustSucceed(NTSTATUS status, const char* what) {
    if (NT_SUCCESS(status))
        return;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(status));
    std::exit(1);
}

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

// One write IRP to `target`, waited for.
void Write(PDEVICE_OBJECT target, unsigned char* data, ULONG length, ULONGLONG offset) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, target, data, length, &start, &event, &ioStatus);
    if (irp == nullptr)
        MustSucceed(STATUS_INSUFFICIENT_RESOURCES, "IoBuildSynchronousFsdRequest");
    MustSucceed(KvHostCallAndWait(target, irp, &event, &ioStatus), "IRP_MJ_WRITE");
}

struct Workload {
    std::string name;
    ULONG length;
    std::vector<ULONGLONG> offsets;
};

Workload RandomSmallWrites(ULONGLONG volumeBytes, size_t count) {
    Workload w{"4 KiB random", 4096, {}};
    std::mt19937_64 generator(7);
    for (size_t i = 0; i < count; ++i)
        w.offsets.push_back((generator() % (volumeBytes / 4096)) * 4096);
    return w;
}

// `passes` times over the whole volume from its start.
Workload SequentialLargeWrites(ULONGLONG volumeBytes, int passes) {
    Workload w{"1 MiB sequential", 1 << 20, {}};
    for (int pass = 0; pass < passes; ++pass)
        for (ULONGLONG offset = 0; offset + (1 << 20) <= volumeBytes; offset += 1 << 20)
            w.offsets.push_back(offset);
    return w;
}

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
    const Workload workloads[] = {RandomSmallWrites(volumeBytes, 65536),
                                  SequentialLargeWrites(volumeBytes, 4)};
    for (const Workload& w : workloads) {
        const uint64_t bytes = static_cast<uint64_t>(w.length) * w.offsets.size();
        auto runOn = [&w, &data](PDEVICE_OBJECT target) {
            return [&w, &data, target] {
                for (ULONGLONG offset : w.offsets)
                    Write(target, data.data(), w.length, offset);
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
    }
    return 0;
}
