// The bottom of each volume's device stack in the kernel layer: one device
// object per volume whose dispatch routines read and write the volume's window
// of its disk image and answer the disk and volume queries, so that lower
// filters, the shadow-copy driver's place and the file system can be stacked
// on it with IoAttachDeviceToDeviceStack / KvHostAddDevice.
//
// Requests complete synchronously at the IRQL they arrive at; reads and writes
// use direct I/O (an MDL); IRP_MJ_SHUTDOWN and IRP_MJ_FLUSH_BUFFERS make the
// image's writes durable; IRP_MJ_PNP completes with the status already in the
// IRP; IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES reaching the volume is acknowledged.
#pragma once

#include <ntkernel/nthost.h>

#include <vector>

#include "accounts.h"
#include "device_requests.h"
#include "disk_set.h"

namespace kv::machine {

class VolumeStackDevices {
public:
    VolumeStackDevices() = default;
    ~VolumeStackDevices();
    VolumeStackDevices(const VolumeStackDevices&) = delete;
    VolumeStackDevices& operator=(const VolumeStackDevices&) = delete;

    // One device per volume of `disks`, in the order of disks.Volumes().
    NTSTATUS Create(const DiskSet& disks);
    // Deletes the devices and their driver object. Detach every filter first.
    void Destroy();

    PDEVICE_OBJECT DeviceOf(const VolumeDevice* volume) const;
    size_t Count() const { return devices_.size(); }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::pair<const VolumeDevice*, PDEVICE_OBJECT>> devices_;
};

// The route of user requests through the volumes' stacks: each runs as an IRP
// on the calling thread at PASSIVE_LEVEL, for the caller's account
// (LocalSystem for root, an administrator or a user by the policy), from the
// top of the volume's stack.
VolumeRoute StackRoute(const VolumeStackDevices* stacks, AccountPolicy policy);

// The status a volume request completes with for a Windows error number.
NTSTATUS StatusFromWinError(uint32_t error);

}  // namespace kv::machine
