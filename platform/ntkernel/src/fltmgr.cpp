// The Filter Manager: registered minifilters, volumes, instances, and the
// Filter Manager's device above each volume's file system, which turns every
// request into callback data for the instances' pre- and post-operation callbacks.
#include "internal.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

// A registered minifilter. It stays in the filters list from FltRegisterFilter until
// FltUnregisterFilter removes and deletes it.
struct _FLT_FILTER {
    PDRIVER_OBJECT driver = nullptr;
    FLT_REGISTRATION registration{};
    // Indexed by IRP major function. Each slot points into the caller's OperationRegistration
    // array, so that array must outlive the filter. A null slot means the filter has no callbacks
    // for that function.
    std::array<const FLT_OPERATION_REGISTRATION*, 256> operations{};
    // Set once by FltStartFiltering. KvFltAttachVolume gives a new volume instances only for
    // filters with this flag set.
    bool started = false;
};

// One filter attached to one volume. SetUpInstance creates it and lists it in the volume's
// instances; TearDownInstance unlists and deletes it.
struct _FLT_INSTANCE {
    PFLT_FILTER filter = nullptr;
    PFLT_VOLUME volume = nullptr;
};

// One volume the Filter Manager sits on. KvFltAttachVolume creates it and KvFltDetachVolume
// deletes it.
struct _FLT_VOLUME {
    std::u16string name;
    DEVICE_TYPE deviceType = 0;
    FLT_FILESYSTEM_TYPE fileSystemType = FLT_FSTYPE_UNKNOWN;
    PDEVICE_OBJECT device = nullptr;  // the Filter Manager's device on this volume
    PDEVICE_OBJECT lower = nullptr;   // the file system below it
    // Kept in setup order. FltDispatch calls pre-operation callbacks in this order and
    // post-operation callbacks in reverse.
    std::vector<PFLT_INSTANCE> instances;
};

namespace {

// Recursive so a thread that already holds it can lock it again. FltStartFiltering,
// FltUnregisterFilter and KvFltDetachVolume run filter callbacks while holding it.
std::recursive_mutex fltLock;
std::vector<PFLT_FILTER> filters;
std::vector<PFLT_VOLUME> volumes;
// Created by the first KvFltAttachVolume. Every major function of this driver is routed to
// FltDispatch.
PDRIVER_OBJECT fltMgrDriver = nullptr;

// Lives in each Filter Manager device's extension, so FltDispatch can get from the device to its
// volume.
struct FltDeviceExtension {
    PFLT_VOLUME volume;
};

// One request in flight through the Filter Manager. The callback data comes
// first, so that a callback's data pointer leads back to the request.
struct FltOperation {
    FLT_CALLBACK_DATA data{};
    FLT_IO_PARAMETER_BLOCK iopb{};
    // Kept so that RunPostCallbacks can read the final status from the IRP, and
    // KvFltRequestorIsPrivileged can reach the request.
    PIRP irp = nullptr;
    // A post-operation callback owed to one instance. It holds the completion context its
    // pre-operation returned and the related objects built for that call.
    struct PostCall {
        PFLT_POST_OPERATION_CALLBACK post;
        PVOID context;
        FLT_RELATED_OBJECTS objects;
    };
    // Appended in instance order, so RunPostCallbacks walks it from the back.
    std::vector<PostCall> posts;
};

// Builds the related objects handed to a callback. Instance setup and teardown pass a null file
// object.
FLT_RELATED_OBJECTS RelatedObjects(PFLT_INSTANCE instance, PFILE_OBJECT file) {
    FLT_RELATED_OBJECTS objects{};
    objects.Size = sizeof objects;
    objects.Filter = instance->filter;
    objects.Volume = instance->volume;
    objects.Instance = instance;
    objects.FileObject = file;
    return objects;
}

// Copies the IRP's parameters into the callback data. Only read, write and the three control
// functions get parameters; every other major function leaves Parameters zeroed.
void FillParameters(FltOperation* op, PIRP irp, PIO_STACK_LOCATION stack) {
    FLT_IO_PARAMETER_BLOCK& iopb = op->iopb;
    iopb.IrpFlags = irp->Flags;
    iopb.MajorFunction = stack->MajorFunction;
    iopb.MinorFunction = stack->MinorFunction;
    iopb.TargetFileObject = stack->FileObject;
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
        // Write is filled through the Read member of both unions, which relies on the two layouts
        // matching.
        case IRP_MJ_WRITE:
            iopb.Parameters.Read.Length = stack->Parameters.Read.Length;
            iopb.Parameters.Read.Key = stack->Parameters.Read.Key;
            iopb.Parameters.Read.ByteOffset = stack->Parameters.Read.ByteOffset;
            iopb.Parameters.Read.ReadBuffer = irp->UserBuffer;
            iopb.Parameters.Read.MdlAddress = irp->MdlAddress;
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            iopb.Parameters.DeviceIoControl.Buffered.OutputBufferLength =
                stack->Parameters.DeviceIoControl.OutputBufferLength;
            iopb.Parameters.DeviceIoControl.Buffered.InputBufferLength =
                stack->Parameters.DeviceIoControl.InputBufferLength;
            iopb.Parameters.DeviceIoControl.Buffered.IoControlCode =
                stack->Parameters.DeviceIoControl.IoControlCode;
            // Only the buffered form is filled, taking SystemBuffer whatever transfer method the
            // control code uses.
            iopb.Parameters.DeviceIoControl.Buffered.SystemBuffer = irp->AssociatedIrp.SystemBuffer;
            break;
        default:
            break;
    }
    op->data.Flags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
    op->data.Iopb = &op->iopb;
    // A snapshot of the IRP's status at dispatch. A pre-operation that completes the request
    // writes its own status here.
    op->data.IoStatus = irp->IoStatus;
    op->data.RequestorMode = irp->RequestorMode;
}

// Takes the status the request ended with from the IRP, then calls each owed post-operation in
// reverse. The instance called first on the way down is called last on the way up. The flags
// argument is always 0.
void RunPostCallbacks(FltOperation* op) {
    op->data.IoStatus = op->irp->IoStatus;
    for (auto it = op->posts.rbegin(); it != op->posts.rend(); ++it)
        it->post(&op->data, &it->objects, it->context, 0);
}

// Set as the completion routine only when some instance asked for a post-operation call. It runs
// the posts and frees the operation. Returning STATUS_SUCCESS lets completion carry on up the
// stack.
NTSTATUS FltCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* op = static_cast<FltOperation*>(context);
    // If a lower driver returned pending, the IRP must be marked pending at this level as well.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    RunPostCallbacks(op);
    delete op;
    return STATUS_SUCCESS;
}

// Dispatch routine for every request sent to a Filter Manager device. It builds one FltOperation
// and runs each instance's pre-operation in order. The request is then completed, passed down
// untouched, or passed down with FltCompletion to run the owed posts.
NTSTATUS FltDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PFLT_VOLUME volume = static_cast<FltDeviceExtension*>(device->DeviceExtension)->volume;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* op = new FltOperation();
    op->irp = irp;
    FillParameters(op, irp, stack);
    // The list is copied under the lock and walked without it, so callbacks run unlocked and a
    // change to the list during a callback does not disturb the loop.
    std::vector<PFLT_INSTANCE> instances;
    {
        std::lock_guard<std::recursive_mutex> guard(fltLock);
        instances = volume->instances;
    }
    for (PFLT_INSTANCE instance : instances) {
        const FLT_OPERATION_REGISTRATION* operation =
            instance->filter->operations[stack->MajorFunction];
        if (operation == nullptr || operation->PreOperation == nullptr)
            continue;
        FLT_RELATED_OBJECTS objects = RelatedObjects(instance, stack->FileObject);
        // Rewritten before each call, because every instance shares the one iopb.
        op->iopb.TargetInstance = instance;
        PVOID completionContext = nullptr;
        FLT_PREOP_CALLBACK_STATUS result =
            operation->PreOperation(&op->data, &objects, &completionContext);
        switch (result) {
            case FLT_PREOP_SUCCESS_WITH_CALLBACK:
                if (operation->PostOperation != nullptr)
                    op->posts.push_back({operation->PostOperation, completionContext, objects});
                break;
            case FLT_PREOP_SUCCESS_NO_CALLBACK:
                break;
            // The filter completed the request itself. Its status goes onto the IRP, and posts
            // owed to earlier instances run at once. Later instances and the file system never see
            // the request. For example, if the second of three instances completes, only the first
            // one's post runs and the third one's pre-operation is never called.
            case FLT_PREOP_COMPLETE: {
                irp->IoStatus = op->data.IoStatus;
                RunPostCallbacks(op);
                delete op;
                NTSTATUS status = irp->IoStatus.Status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
            // Any other result, such as FLT_PREOP_PENDING or FLT_PREOP_SYNCHRONIZE, stops the
            // system.
            default:
                kvnt::BugCheck(0x00000000, "FLTMGR_UNSUPPORTED",
                               "a pre-operation callback returned " + std::to_string(result) +
                                   ", which this Filter Manager does not serve");
        }
    }
    // No posts are owed, so the stack location is skipped. The file system sees the caller's
    // parameters and no completion routine is needed.
    if (op->posts.empty()) {
        delete op;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(volume->lower, irp);
    }
    // The location is copied so a completion routine can be set for success, error and cancel
    // alike. op is freed in FltCompletion.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FltCompletion, op, TRUE, TRUE, TRUE);
    return IoCallDriver(volume->lower, irp);
}

// Caller holds fltLock. A failing InstanceSetupCallback declines the volume, and the instance is
// deleted without ever being listed. A new instance goes last in dispatch order.
void SetUpInstance(PFLT_FILTER filter, PFLT_VOLUME volume) {
    auto* instance = new _FLT_INSTANCE{filter, volume};
    if (filter->registration.InstanceSetupCallback != nullptr) {
        FLT_RELATED_OBJECTS objects = RelatedObjects(instance, nullptr);
        NTSTATUS status = filter->registration.InstanceSetupCallback(
            &objects, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT, volume->deviceType,
            volume->fileSystemType);
        if (!NT_SUCCESS(status)) {
            delete instance;
            return;
        }
    }
    volume->instances.push_back(instance);
}

// Calls the start and complete teardown callbacks back to back, then unlists and frees the
// instance. Callers hold fltLock.
void TearDownInstance(PFLT_INSTANCE instance, FLT_INSTANCE_TEARDOWN_FLAGS reason) {
    FLT_RELATED_OBJECTS objects = RelatedObjects(instance, nullptr);
    const FLT_REGISTRATION& registration = instance->filter->registration;
    if (registration.InstanceTeardownStartCallback != nullptr)
        registration.InstanceTeardownStartCallback(&objects, reason);
    if (registration.InstanceTeardownCompleteCallback != nullptr)
        registration.InstanceTeardownCompleteCallback(&objects, reason);
    auto& list = instance->volume->instances;
    list.erase(std::remove(list.begin(), list.end(), instance), list.end());
    delete instance;
}

}  // namespace

namespace kvnt {

// Asks each filter owned by the driver to unload. A filter with an unload callback is expected to
// unregister itself from inside it; a filter without one is unregistered directly. Returns whether
// the driver owned any filter, which KvHostUnloadDriver uses to decide whether to call
// DriverUnload.
bool UnloadFiltersOf(PDRIVER_OBJECT driver) {
    std::vector<PFLT_FILTER> mine;
    {
        std::lock_guard<std::recursive_mutex> guard(fltLock);
        for (PFLT_FILTER filter : filters)
            if (filter->driver == driver)
                mine.push_back(filter);
    }
    // Unload callbacks are called without fltLock held.
    for (PFLT_FILTER filter : mine) {
        if (filter->registration.FilterUnloadCallback != nullptr)
            filter->registration.FilterUnloadCallback(0);
        else
            FltUnregisterFilter(filter);
    }
    // A filter whose unload callback did not unregister it is released here.
    std::vector<PFLT_FILTER> left;
    {
        std::lock_guard<std::recursive_mutex> guard(fltLock);
        // The list is scanned again rather than reusing mine, because filters that unregistered in
        // their callback are already deleted.
        for (PFLT_FILTER filter : filters)
            if (filter->driver == driver)
                left.push_back(filter);
    }
    for (PFLT_FILTER filter : left)
        FltUnregisterFilter(filter);
    return !mine.empty();
}

}  // namespace kvnt

KV_BEGIN_C

NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration,
                           PFLT_FILTER* retFilter) {
    *retFilter = nullptr;
    // The major version is the high byte: 0x0203 >> 8 is 2 and is accepted, while 0x0300 gives 3
    // and is rejected.
    if (driver == nullptr || registration == nullptr || (registration->Version >> 8) != 2)
        return STATUS_INVALID_PARAMETER;
    auto* filter = new _FLT_FILTER();
    filter->driver = driver;
    filter->registration = *registration;
    // Walks the array up to its IRP_MJ_OPERATION_END entry. A null array leaves every slot empty,
    // and a repeated major function keeps its last entry.
    for (const FLT_OPERATION_REGISTRATION* operation = registration->OperationRegistration;
         operation != nullptr && operation->MajorFunction != IRP_MJ_OPERATION_END; ++operation)
        filter->operations[operation->MajorFunction] = operation;
    // The filter is registered but has no instances until FltStartFiltering.
    std::lock_guard<std::recursive_mutex> guard(fltLock);
    filters.push_back(filter);
    *retFilter = filter;
    return STATUS_SUCCESS;
}

// Sets up instances on every volume already attached; volumes attached later get one in
// KvFltAttachVolume. A second call returns STATUS_INVALID_PARAMETER.
NTSTATUS FltStartFiltering(PFLT_FILTER filter) {
    std::lock_guard<std::recursive_mutex> guard(fltLock);
    if (filter->started)
        return STATUS_INVALID_PARAMETER;
    filter->started = true;
    for (PFLT_VOLUME volume : volumes)
        SetUpInstance(filter, volume);
    return STATUS_SUCCESS;
}

// Tears down the filter's instances on every volume with the filter-unload reason, then removes
// and deletes the filter. The pointer must not be used afterwards.
void FltUnregisterFilter(PFLT_FILTER filter) {
    std::lock_guard<std::recursive_mutex> guard(fltLock);
    for (PFLT_VOLUME volume : volumes) {
        // A copy is walked because TearDownInstance erases from volume->instances.
        std::vector<PFLT_INSTANCE> copy = volume->instances;
        for (PFLT_INSTANCE instance : copy)
            if (instance->filter == filter)
                TearDownInstance(instance, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
    }
    filters.erase(std::remove(filters.begin(), filters.end(), filter), filters.end());
    delete filter;
}

// Only valid for callback data that FltDispatch created. The cast relies on data being
// FltOperation's first member.
BOOLEAN KvFltRequestorIsPrivileged(PFLT_CALLBACK_DATA data) {
    auto* op = reinterpret_cast<FltOperation*>(data);
    return KvIrpRequestorIsPrivileged(op->irp);
}

// Creates a Filter Manager device with the file system device's type and attaches it on top. It
// then sets up instances for started filters. The volume and device out-parameters may be null.
NTSTATUS KvFltAttachVolume(PDEVICE_OBJECT fileSystemDevice, const KV_FLT_VOLUME_INFO* info,
                           PFLT_VOLUME* volume, PDEVICE_OBJECT* filterManagerDevice) {
    std::lock_guard<std::recursive_mutex> guard(fltLock);
    if (fltMgrDriver == nullptr) {
        KvHostCreateDriverObject(u"\\FileSystem\\FltMgr", &fltMgrDriver);
        for (PDRIVER_DISPATCH& dispatch : fltMgrDriver->MajorFunction)
            dispatch = FltDispatch;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(fltMgrDriver, sizeof(FltDeviceExtension), nullptr,
                                     fileSystemDevice->DeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* newVolume = new _FLT_VOLUME();
    newVolume->name = info->Name ? info->Name : u"";
    newVolume->deviceType = info->DeviceType;
    newVolume->fileSystemType = info->FileSystemType;
    newVolume->device = device;
    // The extension is set before attaching, so a request that arrives once the device is in the
    // stack finds its volume.
    static_cast<FltDeviceExtension*>(device->DeviceExtension)->volume = newVolume;
    newVolume->lower = IoAttachDeviceToDeviceStack(device, fileSystemDevice);
    if (newVolume->lower == nullptr) {
        IoDeleteDevice(device);
        delete newVolume;
        return STATUS_UNSUCCESSFUL;
    }
    // Copies the lower device's buffering flags so requests are built the way the file system
    // expects. Clearing DO_DEVICE_INITIALIZING lets requests be sent to the device.
    device->Flags |= newVolume->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    volumes.push_back(newVolume);
    for (PFLT_FILTER filter : filters)
        if (filter->started)
            SetUpInstance(filter, newVolume);
    if (volume != nullptr)
        *volume = newVolume;
    if (filterManagerDevice != nullptr)
        *filterManagerDevice = device;
    return STATUS_SUCCESS;
}

// Tears down every instance with the dismount reason, detaches from the file system, deletes the
// device and frees the volume. The pointer must not be used afterwards.
void KvFltDetachVolume(PFLT_VOLUME volume) {
    std::lock_guard<std::recursive_mutex> guard(fltLock);
    std::vector<PFLT_INSTANCE> copy = volume->instances;
    for (PFLT_INSTANCE instance : copy)
        TearDownInstance(instance, FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT);
    IoDetachDevice(volume->lower);
    IoDeleteDevice(volume->device);
    volumes.erase(std::remove(volumes.begin(), volumes.end(), volume), volumes.end());
    delete volume;
}

ULONG KvFltInstanceCount(PFLT_VOLUME volume) {
    std::lock_guard<std::recursive_mutex> guard(fltLock);
    return static_cast<ULONG>(volume->instances.size());
}

KV_END_C
