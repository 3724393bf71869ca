// What the write-path benchmarks write, and one write IRP built and sent as the
// machine host sends a user's WriteFile.
#pragma once

#include <ntkernel/nthost.h>

#include <string>
#include <vector>

namespace kv::bench {

struct WriteWorkload {
    std::string name;
    ULONG length = 0;
    std::vector<ULONGLONG> offsets;
    uint64_t Bytes() const { return static_cast<uint64_t>(length) * offsets.size(); }
};

// `count` 4 KiB writes at random 4 KiB-aligned places of the volume.
WriteWorkload RandomSmallWrites(ULONGLONG volumeBytes, size_t count);
// 1 MiB writes over the whole volume from its start, `passes` times.
WriteWorkload SequentialLargeWrites(ULONGLONG volumeBytes, int passes);

// Stops the program with a message when `status` is a failure.
void MustSucceed(NTSTATUS status, const char* what);

// One write IRP sent to `target` (any device of a stack), waited for.
void WriteIrp(PDEVICE_OBJECT target, unsigned char* data, ULONG length, ULONGLONG offset);

}  // namespace kv::bench
