// Requests that the host sends on behalf of user processes: each one is an IRP
// at PASSIVE_LEVEL that carries the account of the thread that sends it.
#include "internal.h"

namespace {

// Each host thread carries its own account and uid; a thread that never calls
// KvHostSetThreadAccount sends its requests as LocalSystem with uid 0.
thread_local KV_REQUESTOR_ACCOUNT threadAccount = KvRequestorLocalSystem;
thread_local ULONG threadUid = 0;

// Replaces the kernel-mode LocalSystem identity that kvnt::BuildIrp puts on every IRP, so drivers
// see the calling thread's account and uid.
void MarkAsUserRequest(PIRP irp) {
    irp->RequestorMode = UserMode;
    irp->RequestorAccount = threadAccount;
    irp->RequestorUid = threadUid;
}

}  // namespace

KV_BEGIN_C

void KvHostSetThreadAccount(KV_REQUESTOR_ACCOUNT account, ULONG uid) {
    // Affects only the calling thread, and only IRPs marked after this call.
    threadAccount = account;
    threadUid = uid;
}

KV_REQUESTOR_ACCOUNT KvHostThreadAccount(void) {
    return threadAccount;
}

NTSTATUS KvHostCallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event,
                           PIO_STATUS_BLOCK ioStatus) {
    // When the stack completes the IRP before returning, the returned status is the answer; only
    // STATUS_PENDING needs the wait.
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        // The event and status block must be the ones the IRP was built with, since completion
        // writes the block and then sets the event.
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus->Status;
    }
    return status;
}

NTSTATUS KvHostDeviceIoControl(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID inputBuffer,
                               ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                               ULONG* bytesReturned) {
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    // Sends to the top of the stack, so any filter attached above `device` sees the request first.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, top, inputBuffer, inputLength,
                                             outputBuffer, outputLength, FALSE, &event, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    MarkAsUserRequest(irp);
    // The builder always sets IRP_MJ_DEVICE_CONTROL; control codes of the file-system device type
    // are switched to IRP_MJ_FILE_SYSTEM_CONTROL in the location the top driver will read.
    if (DEVICE_TYPE_FROM_CTL_CODE(ioControlCode) == FILE_DEVICE_FILE_SYSTEM) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
        // FileSystemControl has the same layout: FsControlCode sits where IoControlCode does.
    }
    NTSTATUS status = KvHostCallAndWait(top, irp, &event, &ioStatus);
    // Warning statuses still report bytes, clamped to the output buffer: Information 300 with
    // outputLength 256 reports 256.
    if (bytesReturned != nullptr && !NT_ERROR(status)) {
        ULONG_PTR bytes = ioStatus.Information;
        *bytesReturned = static_cast<ULONG>(bytes > outputLength ? outputLength : bytes);
    }
    return status;
}

NTSTATUS KvHostReadWrite(PDEVICE_OBJECT device, UCHAR majorFunction, PVOID buffer, ULONG length,
                         ULONGLONG offset, ULONG* bytesTransferred) {
    if (bytesTransferred != nullptr)
        *bytesTransferred = 0;
    // Checked here because the FSD builder returns a bare IRP for any other major function.
    if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    PIRP irp =
        IoBuildSynchronousFsdRequest(majorFunction, top, buffer, length, &start, &event, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    MarkAsUserRequest(irp);
    NTSTATUS status = KvHostCallAndWait(top, irp, &event, &ioStatus);
    // Unlike the control path, a warning status leaves the count at 0.
    if (bytesTransferred != nullptr && NT_SUCCESS(status))
        *bytesTransferred = static_cast<ULONG>(ioStatus.Information);
    return status;
}

NTSTATUS KvHostSendSimpleRequest(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = kvnt::BuildIrp(majorFunction, top, &event, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // BuildIrp set only the major function; the minor goes into the same next location.
    IoGetNextIrpStackLocation(irp)->MinorFunction = minorFunction;
    // PnP IRPs start as STATUS_NOT_SUPPORTED, so a stack that passes an unhandled minor function
    // down completes with that instead of the STATUS_SUCCESS BuildIrp set.
    if (majorFunction == IRP_MJ_PNP)
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // This request keeps BuildIrp's kernel-mode LocalSystem identity.
    return KvHostCallAndWait(top, irp, &event, &ioStatus);
}

KV_END_C
