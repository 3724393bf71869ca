// The host's own devices in each volume's stack: volsnap (keeps old blocks for
// the snapshots before a write passes, and holds writes while a snapshot is
// made) and the file-system device (answers file-system control codes from the
// mounted volume and passes everything else down unchanged, so that the
// caller's account reaches the lower filters).
#include <kv/win_errors.h>
#include <ntkernel/ntddk.h>
#include <winsim_storage/volume_stack.h>

#include <vector>

namespace kv::storage {

namespace {

thread_local FileSystemRequest* currentRequest = nullptr;

NTSTATUS PassDown(StackDeviceExtension* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS VolsnapDispatch(StackDeviceExtension* ext, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        VolumeStack* volume = ext->stack;
        volume->WaitWhileHeld();
        if (volume->cow != nullptr) {
            uint64_t offset = static_cast<uint64_t>(stack->Parameters.Write.ByteOffset.QuadPart);
            DWORD error = KvCowBeforeWrite(volume->cow, offset, stack->Parameters.Write.Length);
            if (error != ERROR_SUCCESS) {
                return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
            }
        }
    }
    return PassDown(ext, irp);
}

NTSTATUS StatusFor(uint32_t error) {
    switch (error) {
        case ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case ERROR_MORE_DATA:
            return STATUS_BUFFER_OVERFLOW;  // a warning: the partial answer is returned
        default:
            return STATUS_UNSUCCESSFUL;  // the caller reads the error from the request
    }
}

NTSTATUS FileSystemControl(StackDeviceExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
    FileSystemRequest* request = currentRequest;
    KvVolume* volume = ext->stack->mounted;
    if (request == nullptr || volume == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    const ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    const ULONG inLength = stack->Parameters.FileSystemControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.FileSystemControl.OutputBufferLength;
    const void* input = nullptr;
    void* output = nullptr;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            input = irp->AssociatedIrp.SystemBuffer;
            output = irp->AssociatedIrp.SystemBuffer;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            input = irp->AssociatedIrp.SystemBuffer;
            output = irp->MdlAddress != nullptr
                         ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                         : nullptr;
            break;
        default:
            input = stack->Parameters.FileSystemControl.Type3InputBuffer;
            output = irp->UserBuffer;
            break;
    }
    DWORD returned = 0;
    // Buffered requests share one buffer: the answer must not overwrite the
    // input before it was read, so the input is copied first.
    std::vector<uint8_t> inputCopy;
    if (input != nullptr && input == output && inLength > 0) {
        inputCopy.assign(static_cast<const uint8_t*>(input),
                         static_cast<const uint8_t*>(input) + inLength);
        input = inputCopy.data();
    }
    request->error =
        KvVolumeControl(volume, request->file, code, inLength > 0 ? input : nullptr, inLength,
                        outLength > 0 ? output : nullptr, outLength, &returned, request->resolver);
    request->served = true;
    bool answered = request->error == ERROR_SUCCESS || request->error == ERROR_MORE_DATA;
    return Complete(irp, StatusFor(request->error), answered ? returned : 0);
}

// A read or write of a file from a user process: served from the file's
// pointer, as the file system's own requests go down the stack.
NTSTATUS FileTransfer(PIRP irp, PIO_STACK_LOCATION stack, FileSystemRequest* request) {
    const ULONG length = stack->Parameters.Read.Length;
    void* buffer = irp->MdlAddress != nullptr
                       ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                       : irp->UserBuffer;
    if (buffer == nullptr && length > 0) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    DWORD done = 0;
    request->error = stack->MajorFunction == IRP_MJ_READ
                         ? KvFileRead(request->file, buffer, length, &done)
                         : KvFileWrite(request->file, buffer, length, &done);
    request->served = true;
    return Complete(irp, StatusFor(request->error), request->error == ERROR_SUCCESS ? done : 0);
}

}  // namespace

void SetCurrentFileSystemRequest(FileSystemRequest* request) {
    currentRequest = request;
}

NTSTATUS DispatchStackDevice(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<StackDeviceExtension*>(device->DeviceExtension);
    if (ext->role == StackDeviceExtension::Role::Volsnap) {
        return VolsnapDispatch(ext, irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) {
        return FileSystemControl(ext, irp, stack);
    }
    if ((stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE) &&
        currentRequest != nullptr && currentRequest->file != nullptr) {
        return FileTransfer(irp, stack, currentRequest);
    }
    return PassDown(ext, irp);
}

}  // namespace kv::storage
