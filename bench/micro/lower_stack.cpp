/*
 * Brings kvLower up on an in-memory volume and sends it requests through the host, ending the
 * program on any failure. The constructor runs the attach steps in order and only then takes the
 * filter's extension, which callers read through `ext`. The destructor undoes those steps in
 * reverse. Control and FlushAndHold send requests down the volume's stack, and CopySnapshotMap
 * loops on Control with the two member buffers.
 */
#include "lower_stack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::bench {

// Prints the step and the status as eight hex digits, then exits with status 1.
void MustSucceed(NTSTATUS status, const char* what) {
    if (NT_SUCCESS(status))
        return;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(status));
    std::exit(1);
}

LowerStack::LowerStack(ULONGLONG reportedBytes, ULONGLONG heldBytes)
    : input_(ZQFLTR_IO_BUFFER_SIZE), output_(ZQFLTR_IO_BUFFER_SIZE) {
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    MustSucceed(KvFakeVolumeCreate(heldBytes, &volume), "KvFakeVolumeCreate");
    KvFakeVolumeSetReportedLength(volume, reportedBytes);
    MustSucceed(KvHostStartDriver(DriverEntry, u"kvLower", &driver_), "DriverEntry");
    MustSucceed(KvHostAddDevice(driver_, volume), "AddDevice");
    // IoGetAttachedDevice gives the top of the volume's stack, which after AddDevice is kvLower's
    // device, so its extension is the filter's state.
    ext = static_cast<FilterDeviceExtension*>(IoGetAttachedDevice(volume)->DeviceExtension);
    std::vector<UCHAR> out(512);
    // The map is made by this first length query, so LiveMap is only checked after it.
    MustSucceed(KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, out.data(),
                                      static_cast<ULONG>(out.size()), nullptr),
                "IOCTL_DISK_GET_LENGTH_INFO");
    if (ext->LiveMap == nullptr) {
        std::fprintf(stderr, "kvLower made no map\n");
        std::exit(1);
    }
    KvHostDbgClear();
}

LowerStack::~LowerStack() {
    KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    KvHostUnloadDriver(driver_);
    KvFakeVolumeDelete(volume);
    KvHostDbgClear();
}

void LowerStack::Control(ULONG code, std::vector<UCHAR>& input, std::vector<UCHAR>& output) {
    MustSucceed(KvHostDeviceIoControl(volume, code, input.data(), static_cast<ULONG>(input.size()),
                                      output.data(), static_cast<ULONG>(output.size()), nullptr),
                "filter control code");
}

void LowerStack::Control(ULONG code) {
    Control(code, input_, output_);
}

void LowerStack::FlushAndHold() {
    MustSucceed(KvHostDeviceIoControl(volume, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, nullptr, 0,
                                      nullptr, 0, nullptr),
                "IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES");
}

void LowerStack::CopySnapshotMap(std::vector<UCHAR>& copy) {
    const ULONG mapBytes = ext->MapByteCnt;
    copy.resize(mapBytes);
    for (ULONG offset = 0; offset < mapBytes;) {
        std::memset(input_.data(), 0, input_.size());
        // The offset goes in the request header; the reply header's Length says how many map bytes
        // follow at MAP_CHUNK_DATA_OFFSET, and a Length of 0 ends the copy early.
        MapChunkHeader chunk{offset, 0};
        std::memcpy(input_.data(), &chunk, sizeof chunk);
        Control(ZQFLTR_IOCTL_MAPGET, input_, output_);
        std::memcpy(&chunk, output_.data(), sizeof chunk);
        if (chunk.Length == 0)
            break;
        std::memcpy(copy.data() + offset, output_.data() + MAP_CHUNK_DATA_OFFSET, chunk.Length);
        offset += chunk.Length;
    }
    KvHostDbgClear();  // one line per chunk; keep the capture from growing
}

}  // namespace kv::bench
