// A lower filter that passes every request down and counts the writes it saw.
#include <ntkernel/ntddk.h>

namespace {

struct PassExtension {
    PDEVICE_OBJECT lower;
};

// Shared by every device this driver attaches; only PassDown changes it, and Unload prints it.
ULONG writesSeen = 0;

// Counts writes by reading the current stack location, then hands the IRP to the next lower device
// and returns that driver's status unchanged.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE)
        ++writesSeen;
    // Skipping gives the lower driver this driver's stack location as is, so no completion routine
    // runs here.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<PassExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PassExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* extension = static_cast<PassExtension*>(device->DeviceExtension);
    // Attaching returns the device on top of the stack below, which may differ from physical;
    // requests go to it.
    extension->lower = IoAttachDeviceToDeviceStack(device, physical);
    // Copies the lower device's buffering method so requests from above arrive in the form the
    // lower device expects.
    device->Flags |= extension->lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
    // Cleared only after lower is set, so no request can reach PassDown before it has somewhere to
    // send it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {
    DbgPrint("PASS: unload after %u writes\n", writesSeen);
}

}  // namespace

KV_EXTERN_C KV_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function, including plug and play and power, goes through PassDown.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = PassDown;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    DbgPrint("PASS: DriverEntry\n");
    return STATUS_SUCCESS;
}
