// An in-memory volume device: the bottom of a device stack for drivers' tests.
#include "internal.h"

#include <ntkernel/fake_volume.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A byte range [offset, offset + length) on which requests of the given major function fail with
// status instead of transferring.
struct FailRange {
    UCHAR major;
    ULONGLONG offset;
    ULONGLONG length;
    NTSTATUS status;
};

// State of one fake volume, reached through a pointer stored in the device extension; lock guards
// the fields while a request or a setter runs.
struct FakeVolume {
    std::vector<UCHAR> data;
    std::mutex lock;
    // Statuses injected per IOCTL code; an entry holding STATUS_SUCCESS behaves like no entry.
    std::map<ULONG, NTSTATUS> ioctlStatus;
    std::map<ULONG, ULONG> ioctlCount;
    std::map<UCHAR, ULONG> requestCount;
    std::vector<FailRange> failRanges;
    bool async = false;
    // Only IOCTL answers use reportedLength; Transfer checks bounds against the real data.size().
    ULONGLONG reportedLength = 0;  // 0: the real size
    // Threads that complete requests in async mode; only KvFakeVolumeDelete joins them.
    std::vector<std::thread> completers;
};

FakeVolume* VolumeOf(PDEVICE_OBJECT device) {
    return *static_cast<FakeVolume**>(device->DeviceExtension);
}

// The data of a request: the MDL's system mapping when there is one, else the system buffer, else
// the user buffer.
PVOID DataBuffer(PIRP irp) {
    if (irp->MdlAddress != nullptr)
        return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (irp->AssociatedIrp.SystemBuffer != nullptr)
        return irp->AssociatedIrp.SystemBuffer;
    return irp->UserBuffer;
}

// Runs with volume->lock held. An injected failure returns before anything is written to the
// output buffer.
NTSTATUS AnswerIoctl(FakeVolume* volume, PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* out = irp->AssociatedIrp.SystemBuffer;
    auto injected = volume->ioctlStatus.find(code);
    if (injected != volume->ioctlStatus.end() && injected->second != STATUS_SUCCESS)
        return injected->second;
    const LONGLONG size = static_cast<LONGLONG>(volume->reportedLength ? volume->reportedLength
                                                                       : volume->data.size());
    switch (code) {
        // Each known code checks the output length first: a smaller buffer gets
        // STATUS_BUFFER_TOO_SMALL and nothing is written. Answers go to the system buffer.
        case IOCTL_DISK_GET_LENGTH_INFO: {
            if (outLength < sizeof(GET_LENGTH_INFORMATION))
                return STATUS_BUFFER_TOO_SMALL;
            GET_LENGTH_INFORMATION info{};
            info.Length.QuadPart = size;
            std::memcpy(out, &info, sizeof info);
            irp->IoStatus.Information = sizeof info;
            return STATUS_SUCCESS;
        }
        case IOCTL_DISK_GET_PARTITION_INFO: {
            if (outLength < sizeof(PARTITION_INFORMATION))
                return STATUS_BUFFER_TOO_SMALL;
            // A fixed answer: one recognized partition, number 1, starting 1048576 bytes in and as
            // long as size.
            PARTITION_INFORMATION info{};
            info.StartingOffset.QuadPart = 1048576;
            info.PartitionLength.QuadPart = size;
            info.PartitionNumber = 1;
            info.PartitionType = 0x07;
            info.RecognizedPartition = TRUE;
            std::memcpy(out, &info, sizeof info);
            irp->IoStatus.Information = sizeof info;
            return STATUS_SUCCESS;
        }
        case IOCTL_DISK_GET_PARTITION_INFO_EX: {
            if (outLength < sizeof(PARTITION_INFORMATION_EX))
                return STATUS_BUFFER_TOO_SMALL;
            PARTITION_INFORMATION_EX info{};
            info.PartitionStyle = PARTITION_STYLE_MBR;
            info.StartingOffset.QuadPart = 1048576;
            info.PartitionLength.QuadPart = size;
            info.PartitionNumber = 1;
            info.Mbr.PartitionType = 0x07;
            info.Mbr.RecognizedPartition = TRUE;
            std::memcpy(out, &info, sizeof info);
            irp->IoStatus.Information = sizeof info;
            return STATUS_SUCCESS;
        }
        // Any other code succeeds with no output bytes.
        default:
            irp->IoStatus.Information = 0;
            return STATUS_SUCCESS;
    }
}

NTSTATUS Transfer(FakeVolume* volume, PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONGLONG offset = static_cast<ULONGLONG>(stack->Parameters.Read.ByteOffset.QuadPart);
    const ULONG length = stack->Parameters.Read.Length;
    irp->IoStatus.Information = 0;
    // Written so no sum can overflow: with 4096 bytes, offset 4000 and length 200 fail because 200
    // > 96, while offset 4096 with length 0 passes. Information stays 0 on every failure.
    if (offset > volume->data.size() || length > volume->data.size() - offset)
        return STATUS_INVALID_PARAMETER;
    // Half-open overlap test: a range at 512 of length 512 catches a request at 1000 of 100 bytes
    // (1000 < 1024 and 512 < 1100) but not one at 1024. The first matching range, in the order
    // added, gives the status.
    for (const FailRange& range : volume->failRanges)
        if (range.major == stack->MajorFunction && offset < range.offset + range.length &&
            range.offset < offset + length)
            return range.status;
    auto* buffer = static_cast<UCHAR*>(DataBuffer(irp));
    // A zero-length transfer needs no buffer.
    if (length > 0 && buffer == nullptr)
        return STATUS_INVALID_USER_BUFFER;
    if (stack->MajorFunction == IRP_MJ_READ)
        std::memcpy(buffer, volume->data.data() + offset, length);
    else
        std::memcpy(volume->data.data() + offset, buffer, length);
    irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

// Counting and answering happen under volume->lock; completion happens after it is released, so a
// completion routine that sends another request to this device does not block on the lock.
NTSTATUS FakeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    FakeVolume* volume = VolumeOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    bool async;
    {
        std::lock_guard<std::mutex> guard(volume->lock);
        volume->requestCount[stack->MajorFunction]++;
        switch (stack->MajorFunction) {
            case IRP_MJ_DEVICE_CONTROL:
            case IRP_MJ_INTERNAL_DEVICE_CONTROL:
                volume->ioctlCount[stack->Parameters.DeviceIoControl.IoControlCode]++;
                status = AnswerIoctl(volume, irp, stack);
                break;
            case IRP_MJ_READ:
            case IRP_MJ_WRITE:
                status = Transfer(volume, irp, stack);
                break;
            case IRP_MJ_PNP:
                // PnP requests are completed with whatever status the IRP already carries.
                status = irp->IoStatus.Status;
                break;
            default:
                irp->IoStatus.Information = 0;
                status = STATUS_SUCCESS;
                break;
        }
        // async is read per request, so KvFakeVolumeSetAsync affects only later requests.
        async = volume->async;
    }
    if (!async) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Answered later on another thread, as a real disk does.
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> guard(volume->lock);
    volume->completers.emplace_back([irp, status] {
        irp->IoStatus.Status = status;
        KIRQL old;
        // Completion routines run at DISPATCH_LEVEL on the completer thread, and the thread's IRQL
        // is restored afterwards.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    });
    return STATUS_PENDING;
}

}  // namespace

KV_BEGIN_C

NTSTATUS KvFakeVolumeCreate(ULONGLONG bytes, PDEVICE_OBJECT* device) {
    *device = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    // Every major function of this driver goes to FakeDispatch.
    KvHostCreateDriverObject(u"\\Driver\\KvFakeVolume", &driver);
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = FakeDispatch;
    PDEVICE_OBJECT created = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FakeVolume*), nullptr, FILE_DEVICE_DISK, 0, FALSE, &created);
    if (!NT_SUCCESS(status)) {
        KvHostUnloadDriver(driver);
        return status;
    }
    auto* volume = new FakeVolume();
    // The volume starts zero-filled and data is never resized afterwards, so the pointer from
    // KvFakeVolumeData stays valid until KvFakeVolumeDelete.
    volume->data.assign(bytes, 0);
    *static_cast<FakeVolume**>(created->DeviceExtension) = volume;
    // Sets direct I/O and clears DO_DEVICE_INITIALIZING so the device can take requests.
    created->Flags |= DO_DIRECT_IO;
    created->Flags &= ~DO_DEVICE_INITIALIZING;
    *device = created;
    return STATUS_SUCCESS;
}

void KvFakeVolumeDelete(PDEVICE_OBJECT device) {
    FakeVolume* volume = VolumeOf(device);
    // Takes the completer threads out under the lock and joins them outside it, so every pending
    // asynchronous completion has finished before the volume is freed and its driver object
    // unloaded.
    std::vector<std::thread> completers;
    {
        std::lock_guard<std::mutex> guard(volume->lock);
        completers.swap(volume->completers);
    }
    for (std::thread& completer : completers)
        completer.join();
    delete volume;
    KvHostUnloadDriver(device->DriverObject);
}

UCHAR* KvFakeVolumeData(PDEVICE_OBJECT device) {
    return VolumeOf(device)->data.data();
}

ULONGLONG KvFakeVolumeSize(PDEVICE_OBJECT device) {
    return VolumeOf(device)->data.size();
}

void KvFakeVolumeSetIoctlStatus(PDEVICE_OBJECT device, ULONG code, NTSTATUS status) {
    FakeVolume* volume = VolumeOf(device);
    std::lock_guard<std::mutex> guard(volume->lock);
    volume->ioctlStatus[code] = status;
}

void KvFakeVolumeFailRange(PDEVICE_OBJECT device, UCHAR majorFunction, ULONGLONG offset,
                           ULONGLONG length, NTSTATUS status) {
    FakeVolume* volume = VolumeOf(device);
    std::lock_guard<std::mutex> guard(volume->lock);
    // A zero length clears every range for that major function; offset and status are then
    // ignored.
    if (length == 0) {
        std::erase_if(volume->failRanges,
                      [&](const FailRange& range) { return range.major == majorFunction; });
        return;
    }
    volume->failRanges.push_back({majorFunction, offset, length, status});
}

// Setting 0 returns to reporting the real size.
void KvFakeVolumeSetReportedLength(PDEVICE_OBJECT device, ULONGLONG bytes) {
    FakeVolume* volume = VolumeOf(device);
    std::lock_guard<std::mutex> guard(volume->lock);
    volume->reportedLength = bytes;
}

void KvFakeVolumeSetAsync(PDEVICE_OBJECT device, BOOLEAN async) {
    FakeVolume* volume = VolumeOf(device);
    std::lock_guard<std::mutex> guard(volume->lock);
    volume->async = async != FALSE;
}

// operator[] inserts a zero entry for an unseen code, so such a code reads 0.
ULONG KvFakeVolumeIoctlCount(PDEVICE_OBJECT device, ULONG code) {
    FakeVolume* volume = VolumeOf(device);
    std::lock_guard<std::mutex> guard(volume->lock);
    return volume->ioctlCount[code];
}

ULONG KvFakeVolumeRequestCount(PDEVICE_OBJECT device, UCHAR majorFunction) {
    FakeVolume* volume = VolumeOf(device);
    std::lock_guard<std::mutex> guard(volume->lock);
    return volume->requestCount[majorFunction];
}

KV_END_C
