// kvLower attached to an in-memory volume, as the machine host attaches it, with
// its change map made by the first disk query. The volume holds only a little
// data but reports the length asked for, so that the map is the map of a large
// volume.
#pragma once

#include "lower_filter.h"

#include <ntkernel/fake_volume.h>

#include <vector>

namespace kv::bench {

class LowerStack {
public:
    explicit LowerStack(ULONGLONG reportedBytes, ULONGLONG heldBytes = 1 << 20);
    ~LowerStack();
    LowerStack(const LowerStack&) = delete;
    LowerStack& operator=(const LowerStack&) = delete;

    // A filter control code from the top of the stack with the full 65,536-byte
    // buffers; aborts the benchmark when it fails.
    void Control(ULONG code);
    void Control(ULONG code, std::vector<UCHAR>& input, std::vector<UCHAR>& output);
    void FlushAndHold();
    // Copies the snapshot map to `copy` in MAPGET chunks, as the filter control
    // library does for the service.
    void CopySnapshotMap(std::vector<UCHAR>& copy);

    FilterDeviceExtension* ext = nullptr;
    PDEVICE_OBJECT volume = nullptr;

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<UCHAR> input_, output_;
};

// Stops the benchmark program with a message when `status` is a failure.
void MustSucceed(NTSTATUS status, const char* what);

}  // namespace kv::bench
