// Block devices whose requests are IRPs sent into a volume's stack.
#include <kv/win_errors.h>
#include <ntkernel/ntddk.h>
#include <winsim_storage/volume_stack.h>

namespace kv::storage {

namespace {

// Builds a synchronous read or write IRP for byte offset `offset`, sends it to `target` and waits
// for it. A transfer that succeeds but moves fewer bytes than asked is reported as
// ERROR_IO_DEVICE, so callers see only whole transfers; for example, 512 bytes moved of 4096 asked
// gives that error.
DWORD Transfer(PDEVICE_OBJECT target, UCHAR major, uint64_t offset, void* buffer, uint32_t length) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    PIRP irp =
        IoBuildSynchronousFsdRequest(major, target, buffer, length, &start, &event, &ioStatus);
    if (irp == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    NTSTATUS status = KvHostCallAndWait(target, irp, &event, &ioStatus);
    if (!NT_SUCCESS(status)) {
        ULONG error = RtlNtStatusToDosError(status);
        // If the mapping gives ERROR_SUCCESS for a failed status, the failure is still reported,
        // as ERROR_IO_DEVICE.
        return error == ERROR_SUCCESS ? ERROR_IO_DEVICE : error;
    }
    return ioStatus.Information == length ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

// `context` is the device object that IrpBlockDevice stored.
DWORD ReadBlocks(void* context, uint64_t offset, void* buffer, uint32_t length) {
    return Transfer(static_cast<PDEVICE_OBJECT>(context), IRP_MJ_READ, offset, buffer, length);
}

DWORD WriteBlocks(void* context, uint64_t offset, const void* buffer, uint32_t length) {
    return Transfer(static_cast<PDEVICE_OBJECT>(context), IRP_MJ_WRITE, offset,
                    const_cast<void*>(buffer), length);
}

// A flush has no buffer, offset or length. Unlike Transfer, it passes the mapped error through
// unchanged.
DWORD FlushBlocks(void* context) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PDEVICE_OBJECT target = static_cast<PDEVICE_OBJECT>(context);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, target, nullptr, 0, nullptr,
                                            &event, &ioStatus);
    if (irp == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    NTSTATUS status = KvHostCallAndWait(target, irp, &event, &ioStatus);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

}  // namespace

// Wraps a device object as a KvBlockDevice whose callbacks send IRPs to it. No reference is taken
// on `target`, so the device must outlive every use of the returned value.
KvBlockDevice IrpBlockDevice(PDEVICE_OBJECT target, uint64_t length, uint32_t sectorSize) {
    KvBlockDevice device{};
    device.context = target;
    device.read = ReadBlocks;
    device.write = WriteBlocks;
    device.flush = FlushBlocks;
    device.length = length;
    device.sectorSize = sectorSize;
    device.readOnly = FALSE;
    return device;
}

// Sends an IOCTL that has no input buffer and waits for it. `returned` may be null; otherwise it
// gets the byte count on success and 0 on failure.
NTSTATUS SendControl(PDEVICE_OBJECT target, ULONG code, void* output, ULONG outputLength,
                     ULONG* returned) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, output, outputLength, FALSE,
                                             &event, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = KvHostCallAndWait(target, irp, &event, &ioStatus);
    if (returned != nullptr) {
        *returned = NT_SUCCESS(status) ? static_cast<ULONG>(ioStatus.Information) : 0;
    }
    return status;
}

}  // namespace kv::storage
