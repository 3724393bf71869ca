// The write path of a machine volume: a program's writes to "\\.\C:" served as
// the machine host serves the requests of its socket (position, then write),
// each sent from the top of the volume's device stack down to the machine's
// volume device, which writes the window of the disk image file. Two disks of
// the same size: kvLower (the module, loaded as the host loads it) sits on C:
// only, so C: and D: compare the route with and without the filter. Beside
// that, C: alone: write IRPs to its volume device against IRPs to the top of its
// stack, the filter's own cost on the machine's device.
#include "../common/sample_data.h"
#include "../common/side_by_side.h"
#include "../common/temp_folder.h"
#include "write_workloads.h"

#include <kv/winsim_protocol.h>
#include <win32/file.h>
#include <winsim_machine/device_requests.h>
#include <winsim_machine/disk_set.h>
#include <winsim_machine/ini_file.h>
#include <winsim_machine/volume_stack.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace kv::bench;
using namespace kv::machine;

// A program's open volume handle on the host, spoken to through the request handler.
class VolumeClient {
public:
    VolumeClient(DeviceRequests& requests, const std::u16string& path) : requests_(requests) {
        kv::wire::WireWriter open;
        open.U32(GENERIC_READ | GENERIC_WRITE);
        open.U32(FILE_SHARE_READ | FILE_SHARE_WRITE);
        open.U32(OPEN_EXISTING);
        open.U32(0);
        open.Str(path);
        Send(KV_WS_FILE_OPEN, open.Bytes(), "opening a volume");
        handle_ = kv::wire::WireReader(lastPayload).U32();
    }

    // SetFilePointerEx, then WriteFile.
    void Write(const unsigned char* data, ULONG length, ULONGLONG offset) {
        kv::wire::WireWriter seek;
        seek.U32(handle_);
        seek.I64(static_cast<int64_t>(offset));
        seek.U32(FILE_BEGIN);
        Send(KV_WS_FILE_SEEK, seek.Bytes(), "positioning");
        kv::wire::WireWriter write;
        write.U32(handle_);
        write.Blob(data, length);
        Send(KV_WS_FILE_WRITE, write.Bytes(), "writing");
    }

    static uint32_t lastStatus;
    static std::vector<uint8_t> lastPayload;

private:
    void Send(uint32_t kind, const std::vector<uint8_t>& payload, const char* what) {
        requests_.Handle(kClient, kind, ++request_, payload);
        if (lastStatus != 0) {
            std::fprintf(stderr, "%s failed: %u\n", what, lastStatus);
            std::exit(1);
        }
    }

    static constexpr uint64_t kClient = 1;
    DeviceRequests& requests_;
    uint32_t handle_ = 0;
    uint32_t request_ = 0;
};

uint32_t VolumeClient::lastStatus = 0;
std::vector<uint8_t> VolumeClient::lastPayload;

void Fail(const char* what) {
    std::fprintf(stderr, "machine write path: %s failed\n", what);
    std::exit(1);
}

}  // namespace

int main() {
    const uint64_t volumeMiB = MiBFromEnvironment("KV_BENCH_MACHINE_WRITE_MIB", 64);
    const ULONGLONG volumeBytes = volumeMiB << 20;
    const int rounds = RoundsFromEnvironment(31);

    // Two disk images with one partition each, 1 MiB in.
    TempFolder folder;
    const std::string disks = folder.Path("disks");
    for (const char* name : {"disk0.img", "disk1.img"}) {
        const std::string image = disks + "/" + name;
        if (RunShell("mkdir -p '" + disks + "' && truncate -s " + std::to_string(volumeMiB + 2) +
                     "M '" + image + "' && printf 'label: dos\\nstart=2048, size=" +
                     std::to_string(volumeBytes / 512) + ", type=7\\n' | sfdisk '" + image +
                     "' >/dev/null 2>&1") != 0)
            Fail("making the disk images");
    }
    DiskSet diskSet;
    std::vector<std::string> problems;
    if (diskSet.Load(folder.Path(""), IniFile{}, &problems) != 0)
        Fail("loading the disks");
    VolumeStackDevices stacks;
    MustSucceed(stacks.Create(diskSet), "creating the volume devices");
    PDEVICE_OBJECT c = stacks.DeviceOf(diskSet.VolumeByLetter(u'C'));
    PDEVICE_OBJECT d = stacks.DeviceOf(diskSet.VolumeByLetter(u'D'));
    if (c == nullptr || d == nullptr)
        Fail("finding volumes C: and D:");
    PDRIVER_OBJECT lower = nullptr;
    MustSucceed(KvHostLoadDriverModule(KVLOWER_MODULE, u"kvLower", &lower), "loading kvLower");
    MustSucceed(KvHostAddDevice(lower, c), "kvLower AddDevice");
    for (PDEVICE_OBJECT volume : {c, d}) {
        GET_LENGTH_INFORMATION length{};
        MustSucceed(KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                          sizeof length, nullptr),
                    "IOCTL_DISK_GET_LENGTH_INFO");
    }

    DeviceRequests requests(
        &diskSet, AccountPolicy{},
        [](uint64_t, uint32_t, uint32_t, uint32_t status, std::vector<uint8_t> payload) {
            VolumeClient::lastStatus = status;
            VolumeClient::lastPayload = std::move(payload);
        },
        StackRoute(&stacks, AccountPolicy{}));
    requests.Connect(1, 0, 1);  // root: LocalSystem
    VolumeClient onC(requests, u"\\\\.\\C:");
    VolumeClient onD(requests, u"\\\\.\\D:");

    std::vector<unsigned char> data = MakeSample(DataKind::Random, 1, 1 << 20);
    std::printf("machine write path: two %llu MiB volumes on disk image files, %d rounds\n",
                static_cast<unsigned long long>(volumeMiB), rounds);
    const WriteWorkload workloads[] = {RandomSmallWrites(volumeBytes, 65536),
                                       SequentialLargeWrites(volumeBytes, 4)};
    for (const WriteWorkload& w : workloads) {
        auto throughRequests = [&w, &data](VolumeClient& client) {
            return [&w, &data, &client] {
                for (ULONGLONG offset : w.offsets)
                    client.Write(data.data(), w.length, offset);
            };
        };
        auto irpsTo = [&w, &data](PDEVICE_OBJECT target) {
            return [&w, &data, target] {
                for (ULONGLONG offset : w.offsets)
                    WriteIrp(target, data.data(), w.length, offset);
            };
        };
        std::vector<Variant> variants = {
            {"program's writes, D: without kvLower", throughRequests(onD), w.Bytes()},
            {"program's writes, C: with kvLower", throughRequests(onC), w.Bytes()},
            {"IRPs to C:'s volume device", irpsTo(c), w.Bytes()},
            {"IRPs to the top of C:'s stack", irpsTo(IoGetAttachedDevice(c)), w.Bytes()},
        };
        const auto t = RunSideBySide(variants, rounds);
        PrintTimings(
            "machine write path, " + w.name + " (" + std::to_string(w.offsets.size()) + " writes)",
            t);
        PrintRatio("machine volume " + w.name + ": program's writes, with kvLower / without",
                   t[1].medianSeconds / t[0].medianSeconds);
        PrintRatio("machine volume " + w.name + ": IRPs, with kvLower / without",
                   t[3].medianSeconds / t[2].medianSeconds);
        // The best rounds, where the machine's other work disturbed least.
        PrintRatio("machine volume " + w.name + ": program's writes, best rounds",
                   t[1].minSeconds / t[0].minSeconds);
        PrintRatio("machine volume " + w.name + ": IRPs, best rounds",
                   t[3].minSeconds / t[2].minSeconds);
    }

    KvHostSendSimpleRequest(c, IRP_MJ_SHUTDOWN, 0);
    KvHostSendSimpleRequest(c, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    KvHostUnloadDriver(lower);
    return 0;
}
