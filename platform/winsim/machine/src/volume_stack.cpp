/*
 * Puts each volume behind a host driver object so that volume I/O can travel as IRPs. Create makes
 * one disk device per volume, whose extension holds only the VolumeDevice pointer, and routes
 * every major function to Dispatch. Dispatch calls the volume's Read, Write, Control or Flush,
 * turns its Windows error into an NTSTATUS and completes the IRP before returning. StackRoute
 * builds the callbacks that go the other way: each one sets the thread's account from the caller's
 * uid, sends a read, write or control to the volume's device, and maps the resulting status back
 * to a Windows error.
 */
#include <winsim_machine/volume_stack.h>

#include <ntkernel/ntddk.h>
#include <string.h>

namespace kv::machine {

namespace {

VolumeDevice* VolumeOf(PDEVICE_OBJECT device) {
    // Create sizes the extension for exactly one VolumeDevice pointer and stores it there.
    return *static_cast<VolumeDevice**>(device->DeviceExtension);
}

PVOID DataBuffer(PIRP irp) {
    // The devices are made with direct I/O, so the MDL is tried first; its mapping can yield null,
    // which Transfer rejects whenever data is expected.
    if (irp->MdlAddress != nullptr) {
        return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    }
    if (irp->AssociatedIrp.SystemBuffer != nullptr) {
        return irp->AssociatedIrp.SystemBuffer;
    }
    return irp->UserBuffer;
}

NTSTATUS Transfer(VolumeDevice* volume, PIRP irp, PIO_STACK_LOCATION stack) {
    irp->IoStatus.Information = 0;
    // Writes are read through Parameters.Read as well, because the read and write parameters share
    // one layout.
    uint64_t offset = static_cast<uint64_t>(stack->Parameters.Read.ByteOffset.QuadPart);
    ULONG length = stack->Parameters.Read.Length;
    void* buffer = DataBuffer(irp);
    // A zero-length transfer is allowed with no buffer.
    if (length > 0 && buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t error = stack->MajorFunction == IRP_MJ_READ ? volume->Read(offset, buffer, length)
                                                         : volume->Write(offset, buffer, length);
    if (error == ERROR_SUCCESS) {
        // Information reports the full length only on success, and any failure reports 0 bytes.
        irp->IoStatus.Information = length;
    }
    return StatusFromWinError(error);
}

NTSTATUS Control(VolumeDevice* volume, PIRP irp, PIO_STACK_LOCATION stack) {
    irp->IoStatus.Information = 0;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Flush-and-hold is treated as a plain flush and is handled before the method check, so its
    // transfer method does not matter.
    if (code == IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES) {
        return StatusFromWinError(volume->Flush());
    }
    // Only buffered controls are passed on, and any other method is refused.
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // One system buffer holds the input and receives the output.
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    uint32_t returned = 0;
    uint32_t error =
        volume->Control(code, buffer, stack->Parameters.DeviceIoControl.InputBufferLength, buffer,
                        stack->Parameters.DeviceIoControl.OutputBufferLength, &returned);
    // ERROR_MORE_DATA maps to STATUS_BUFFER_OVERFLOW, which still returns the partial output, so
    // its byte count is kept.
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        irp->IoStatus.Information = returned;
    }
    return StatusFromWinError(error);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    VolumeDevice* volume = VolumeOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            status = Transfer(volume, irp, stack);
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            status = Control(volume, irp, stack);
            break;
        case IRP_MJ_SHUTDOWN:
        case IRP_MJ_FLUSH_BUFFERS:
            irp->IoStatus.Information = 0;
            status = StatusFromWinError(volume->Flush());
            break;
        case IRP_MJ_PNP:
            // PnP requests complete with whatever status they already carry.
            status = irp->IoStatus.Status;
            break;
        case IRP_MJ_POWER:
            // Each power IRP must let the next one start before it is completed.
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Information = 0;
            status = STATUS_SUCCESS;
            break;
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            irp->IoStatus.Information = 0;
            status = STATUS_SUCCESS;
            break;
        default:
            irp->IoStatus.Information = 0;
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    irp->IoStatus.Status = status;
    // Every IRP is completed here, so a sender sees it finished when Dispatch returns.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS StatusFromWinError(uint32_t error) {
    switch (error) {
        case ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case ERROR_MORE_DATA:
            return STATUS_BUFFER_OVERFLOW;
        case ERROR_INSUFFICIENT_BUFFER:
            return STATUS_BUFFER_TOO_SMALL;
        case ERROR_INVALID_FUNCTION:
            return STATUS_INVALID_DEVICE_REQUEST;
        case ERROR_NOT_SUPPORTED:
            return STATUS_NOT_SUPPORTED;
        case ERROR_CRC:
            return STATUS_DEVICE_DATA_ERROR;
        case ERROR_WRITE_PROTECT:
            return STATUS_MEDIA_WRITE_PROTECTED;
        case ERROR_DISK_FULL:
            return STATUS_DISK_FULL;
        case ERROR_IO_DEVICE:
            return STATUS_IO_DEVICE_ERROR;
        case ERROR_INVALID_PARAMETER:
        // Sector-not-found becomes an invalid parameter and unlisted codes become
        // STATUS_UNSUCCESSFUL, so a round trip through RtlNtStatusToDosError does not bring them
        // back.
        case ERROR_SECTOR_NOT_FOUND:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

VolumeStackDevices::~VolumeStackDevices() {
    Destroy();
}

NTSTATUS VolumeStackDevices::Create(const DiskSet& disks) {
    // Any earlier set is torn down first, so Create can be called again.
    Destroy();
    NTSTATUS status = KvHostCreateDriverObject(u"\\Driver\\volmgr", &driver_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Every major function goes to Dispatch, which refuses the kinds it does not handle.
    for (PDRIVER_DISPATCH& dispatch : driver_->MajorFunction) {
        dispatch = Dispatch;
    }
    for (const auto& volume : disks.Volumes()) {
        PDEVICE_OBJECT device = nullptr;
        status = IoCreateDevice(driver_, sizeof(VolumeDevice*), nullptr, FILE_DEVICE_DISK, 0, FALSE,
                                &device);
        if (!NT_SUCCESS(status)) {
            // A failure part way through drops every device made so far along with the driver.
            Destroy();
            return status;
        }
        *static_cast<VolumeDevice**>(device->DeviceExtension) = volume.get();
        device->Flags |= DO_DIRECT_IO;
        // Clearing the initializing flag lets the device take requests.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        // The VolumeDevice pointers are borrowed from disks, which must outlive these devices.
        devices_.emplace_back(volume.get(), device);
    }
    return STATUS_SUCCESS;
}

void VolumeStackDevices::Destroy() {
    // The list is cleared first because its device pointers die with the driver.
    devices_.clear();
    if (driver_ != nullptr) {
        // Unloading the host's own driver object deletes the devices it left.
        KvHostUnloadDriver(driver_);
        driver_ = nullptr;
    }
}

VolumeRoute StackRoute(const VolumeStackDevices* stacks, AccountPolicy policy) {
    auto account = [policy](uid_t uid) {
        // uid kLocalSystemUid counts as local system before the administrator check is made, and
        // the uid itself is passed on as the account id.
        KV_REQUESTOR_ACCOUNT kind = uid == kLocalSystemUid        ? KvRequestorLocalSystem
                                    : policy.isAdministrator(uid) ? KvRequestorAdministrator
                                                                  : KvRequestorUser;
        KvHostSetThreadAccount(kind, static_cast<ULONG>(uid));
    };
    VolumeRoute route;
    // The route keeps the raw stacks pointer, so the VolumeStackDevices must outlive it.
    route.transfer = [stacks, account](VolumeDevice* volume, uid_t caller, bool write,
                                       uint64_t offset, void* buffer, uint32_t length) {
        PDEVICE_OBJECT device = stacks->DeviceOf(volume);
        if (device == nullptr) {
            // A volume that has no device is reported as not found.
            return static_cast<uint32_t>(ERROR_FILE_NOT_FOUND);
        }
        account(caller);
        ULONG transferred = 0;
        NTSTATUS status = KvHostReadWrite(device, write ? IRP_MJ_WRITE : IRP_MJ_READ, buffer,
                                          length, offset, &transferred);
        return static_cast<uint32_t>(RtlNtStatusToDosError(status));
    };
    route.control = [stacks, account](VolumeDevice* volume, uid_t caller, uint32_t code,
                                      const void* input, uint32_t inputLength, void* output,
                                      uint32_t outputLength, uint32_t* returned) {
        PDEVICE_OBJECT device = stacks->DeviceOf(volume);
        if (device == nullptr) {
            return static_cast<uint32_t>(ERROR_FILE_NOT_FOUND);
        }
        account(caller);
        // The I/O manager copies the caller's input into its own buffer.
        std::vector<uint8_t> in(static_cast<const uint8_t*>(input),
                                static_cast<const uint8_t*>(input) + (input ? inputLength : 0));
        ULONG bytes = 0;
        // The byte count is passed back even when the status is a failure.
        NTSTATUS status =
            KvHostDeviceIoControl(device, code, in.empty() ? nullptr : in.data(),
                                  static_cast<ULONG>(in.size()), output, outputLength, &bytes);
        *returned = bytes;
        return static_cast<uint32_t>(RtlNtStatusToDosError(status));
    };
    return route;
}

PDEVICE_OBJECT VolumeStackDevices::DeviceOf(const VolumeDevice* volume) const {
    // A linear search of the pairs that Create recorded, giving null when the volume has none.
    for (const auto& [v, device] : devices_) {
        if (v == volume) {
            return device;
        }
    }
    return nullptr;
}

}  // namespace kv::machine
