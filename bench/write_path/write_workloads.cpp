/*
 * Builds the offset lists that the write benchmarks replay and sends each write as one synchronous
 * write IRP, ending the program with a message on any failed status.
 */
#include "write_workloads.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace kv::bench {

WriteWorkload RandomSmallWrites(ULONGLONG volumeBytes, size_t count) {
    WriteWorkload w{"4 KiB random", 4096, {}};
    // A fixed seed, so every run and both variants replay the same offsets.
    std::mt19937_64 generator(7);
    for (size_t i = 0; i < count; ++i)
        w.offsets.push_back((generator() % (volumeBytes / 4096)) * 4096);
    return w;
}

WriteWorkload SequentialLargeWrites(ULONGLONG volumeBytes, int passes) {
    WriteWorkload w{"1 MiB sequential", 1 << 20, {}};
    for (int pass = 0; pass < passes; ++pass)
        for (ULONGLONG offset = 0; offset + (1 << 20) <= volumeBytes; offset += 1 << 20)
            w.offsets.push_back(offset);
    return w;
}

void MustSucceed(NTSTATUS status, const char* what) {
    if (NT_SUCCESS(status))
        return;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(status));
    std::exit(1);
}

void WriteIrp(PDEVICE_OBJECT target, unsigned char* data, ULONG length, ULONGLONG offset) {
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

}  // namespace kv::bench
