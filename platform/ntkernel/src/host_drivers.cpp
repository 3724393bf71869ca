// Driver objects for the host: starting a linked driver, loading a driver module,
// AddDevice, unloading.
#include "internal.h"

#include <dlfcn.h>

#include <string>

namespace {

// DRIVER_OBJECT comes first so BlockOf can turn a driver pointer back into its block. name backs
// DriverName.Buffer.
struct DriverBlock {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::u16string name;
    // The dlopen handle. It is null for drivers started from linked code or made by
    // KvHostCreateDriverObject.
    void* module = nullptr;
};

DriverBlock* BlockOf(PDRIVER_OBJECT driver) {
    return reinterpret_cast<DriverBlock*>(driver);
}

// The default dispatch routine: it completes every IRP with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT NewDriverObject(PCWSTR name) {
    auto* block = new DriverBlock();
    block->name = name ? name : u"";
    PDRIVER_OBJECT driver = &block->driver;
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    driver->DriverName.Buffer = block->name.data();
    // Length is in bytes, so a 10-character name gives 20. MaximumLength leaves no room for a
    // terminator.
    driver->DriverName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = InvalidDeviceRequest;
    return driver;
}

NTSTATUS RunEntry(PDRIVER_OBJECT driver, PDRIVER_INITIALIZE entry) {
    driver->DriverInit = entry;
    UNICODE_STRING registryPath;
    // path is local, so registryPath is only valid while the entry routine runs.
    std::u16string path =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + BlockOf(driver)->name;
    RtlInitUnicodeString(&registryPath, path.c_str());
    return entry(driver, &registryPath);
}

}  // namespace

KV_BEGIN_C

NTSTATUS KvHostCreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driverObject) {
    *driverObject = NewDriverObject(name);
    return STATUS_SUCCESS;
}

NTSTATUS KvHostStartDriver(PDRIVER_INITIALIZE entry, PCWSTR name, PDRIVER_OBJECT* driverObject) {
    *driverObject = NewDriverObject(name);
    return RunEntry(*driverObject, entry);
}

NTSTATUS KvHostLoadDriverModule(const char* modulePath, PCWSTR name, PDRIVER_OBJECT* driverObject) {
    *driverObject = nullptr;
    // RTLD_NOW resolves every symbol at load, so an unresolved import fails here. A missing module
    // and a missing DriverEntry both report STATUS_OBJECT_NAME_NOT_FOUND.
    void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (entry == nullptr) {
        dlclose(module);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *driverObject = NewDriverObject(name);
    BlockOf(*driverObject)->module = module;
    return RunEntry(*driverObject, entry);
}

NTSTATUS KvHostAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
    if (driverObject->DriverExtension->AddDevice == nullptr)
        return STATUS_NOT_SUPPORTED;
    return driverObject->DriverExtension->AddDevice(driverObject, physicalDevice);
}

// A driver that registered filters unloads through their unload callbacks, and DriverUnload is
// called only when it registered none. Its remaining devices are then deleted, its module closed
// and its block freed.
void KvHostUnloadDriver(PDRIVER_OBJECT driverObject) {
    if (driverObject == nullptr)
        return;
    if (!kvnt::UnloadFiltersOf(driverObject) && driverObject->DriverUnload != nullptr)
        driverObject->DriverUnload(driverObject);
    // Relies on IoDeleteDevice unlinking each device from the driver's DeviceObject list.
    while (driverObject->DeviceObject != nullptr)
        IoDeleteDevice(driverObject->DeviceObject);
    DriverBlock* block = BlockOf(driverObject);
    if (block->module != nullptr)
        dlclose(block->module);
    delete block;
}

KV_END_C
