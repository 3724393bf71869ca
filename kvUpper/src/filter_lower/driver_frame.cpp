// The driver frame: entry, dispatch table, attachment to a volume, and the
// requests that only pass through (with the write marking, the shutdown save,
// power and plug-and-play handling).
#include "lower_filter.h"

#include <cstring>

namespace {

// Each dispatch routine reaches its volume's state and the device below through the
// FilterDeviceExtension that LowerAddDevice sized and zeroed.
FilterDeviceExtension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<FilterDeviceExtension*>(device->DeviceExtension);
}

// Only logs; each device's map memory is released when DispatchPnp handles that device's remove
// request.
void DriverUnload(PDRIVER_OBJECT) {
    DbgPrint("QMFL: DriverUnload_End\n");
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Lets the power manager start the next power request before this one goes down untouched.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->LowerDevice, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    FilterDeviceExtension* ext = ExtensionOf(device);
    // The minor code is read now because after IoCallDriver the IRP may already be completed and
    // must not be touched.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        // The volume is gone: leave its stack and release the map with the device.
        IoDetachDevice(ext->LowerDevice);
        // Freed before IoDeleteDevice, because the extension holding the map pointers lives in the
        // device object.
        FreeMapMemory(ext);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS SystemShutdown(PDEVICE_OBJECT device, PIRP irp) {
    FilterDeviceExtension* ext = ExtensionOf(device);
    // SaveMap refuses above APC_LEVEL; cleanFlag 1 makes the next ReadMap succeed instead of
    // reporting ERR_INIT. The request goes down whether the save worked or not.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        DbgPrint("QMFL_%u: SystemShutdown: OFF: %I64u\n", ext->VolumeNumber, ext->MapFileOffset);
        SaveMap(ext, 1);
    }
    return DispatchPassThrough(device, irp);
}

}  // namespace

NTSTATUS DispatchPassThrough(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ExtensionOf(device)->LowerDevice, irp);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    // MarkBlocks takes a spin lock, which is allowed up to DISPATCH_LEVEL; a write above that
    // level passes unmarked. Bits are set before the write goes down, whether or not it succeeds.
    // Example: offset 65,000 with length 1,000 ends at byte 65,999, so blocks 0 and 1 are marked.
    if (KeGetCurrentIrql() <= DISPATCH_LEVEL) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        ULONG length = stack->Parameters.Write.Length;
        if (length == 0 && irp->MdlAddress != nullptr)
            length = MmGetMdlByteCount(irp->MdlAddress);
        MarkBlocks(ExtensionOf(device),
                   static_cast<ULONGLONG>(stack->Parameters.Write.ByteOffset.QuadPart), length);
    }
    return DispatchPassThrough(device, irp);
}

NTSTATUS LowerAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
    DbgPrint("QMFL: AddDevice_Start\n");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(FilterDeviceExtension), nullptr,
                                     FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    FilterDeviceExtension* ext = ExtensionOf(device);
    // Zeroing gives the states the driver tests for: null LiveMap (no map yet) and MapFileOffset 0
    // (no place set).
    std::memset(ext, 0, sizeof *ext);
    ext->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
    if (ext->LowerDevice == nullptr) {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    // Copying the type, characteristics and I/O flags of the device below makes requests reach the
    // filter in the form that device expects.
    device->DeviceType = ext->LowerDevice->DeviceType;
    device->Characteristics = ext->LowerDevice->Characteristics;
    device->Flags |= ext->LowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ext->DeviceObject = device;
    ext->VolumeNumber = ZQFLTR_NO_VOLUME_NUMBER;
    KeInitializeSpinLock(&ext->MapLock);
    KeInitializeMutex(&ext->SaveMutex, 0);
    DbgPrint("QMFL: AddDevice_End\n");
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    DbgPrint("QMFL: DriverEntry\n");
    // Every code defaults to pass-through; the assignments after the loop override it and must
    // come after it.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driverObject->MajorFunction[major] = DispatchPassThrough;
    driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = SystemShutdown;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->DriverExtension->AddDevice = LowerAddDevice;
    driverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
