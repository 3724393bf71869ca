// IRPs: allocation, the two synchronous builders, sending down a stack, and
// completion with its routines, pending propagation and the I/O manager's final
// step (METHOD_BUFFERED copy out, status block, event, release).
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Each IRP is allocated as this block: the private part, then the IRP, then its stack locations,
// so PrivateOf and LocationsOf find their parts at fixed offsets from the IRP pointer.
struct IrpBlock {
    kvnt::IrpPrivate priv;
    IRP irp;
    // stack locations follow
};

// Locations follow the IRP directly; the top driver uses the highest index and each driver further
// down one index lower.
IO_STACK_LOCATION* LocationsOf(PIRP irp) {
    return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
}

// Runs once the walk has passed the last location. For IRPs built by the I/O manager it copies
// buffered output back, frees the system buffer and the builder's MDL, and frees the IRP; for any
// IRP it writes the user status block and sets the user event.
void FinishIrp(PIRP irp) {
    kvnt::IrpPrivate* priv = kvnt::PrivateOf(irp);
    if (priv->builtByIoManager) {
        // NT_ERROR excludes warnings, so STATUS_BUFFER_OVERFLOW still copies; the copy stops at
        // copyOutLimit, so Information 40 with a limit of 16 copies 16 bytes.
        const bool copies = !NT_ERROR(irp->IoStatus.Status) && priv->copyOutTarget != nullptr &&
                            irp->AssociatedIrp.SystemBuffer != nullptr;
        if (copies && (priv->bufferedIoctl || priv->bufferedRead)) {
            ULONG_PTR bytes = irp->IoStatus.Information;
            if (bytes > priv->copyOutLimit)
                bytes = priv->copyOutLimit;
            std::memcpy(priv->copyOutTarget, irp->AssociatedIrp.SystemBuffer, bytes);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER)
            std::free(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
        if (priv->builtMdl != nullptr)
            IoFreeMdl(priv->builtMdl);
    }
    // The status block and event are read before the IRP can be freed, and the event is set last,
    // so a waiter in KvHostCallAndWait that wakes finds the status block already written.
    PIO_STATUS_BLOCK iosb = irp->UserIosb;
    PKEVENT event = irp->UserEvent;
    const bool release = priv->builtByIoManager;
    if (iosb != nullptr)
        *iosb = irp->IoStatus;
    if (release)
        IoFreeIrp(irp);
    if (event != nullptr)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

PVOID AllocateSystemBuffer(ULONG bytes) {
    // Pool memory is not cleared: the bytes after the input keep whatever was there.
    void* buffer = std::malloc(bytes);
    // Every new system buffer gets the same fill byte, so a driver reading past the input sees
    // that pattern rather than zeros.
    if (buffer != nullptr)
        std::memset(buffer, 0xCD, bytes);
    return buffer;
}

}  // namespace

namespace kvnt {

IrpPrivate* PrivateOf(PIRP irp) {
    // The private part sits directly before the IRP in its IrpBlock; this holds only for IRPs from
    // IoAllocateIrp.
    return &reinterpret_cast<IrpBlock*>(reinterpret_cast<char*>(irp) - offsetof(IrpBlock, irp))
                ->priv;
}

PIRP BuildIrp(UCHAR major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    // One location per device from `device` down, taken from its StackSize.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    // Tells FinishIrp to copy out and release; an IRP from IoAllocateIrp alone keeps this false
    // and stays with its caller after completion.
    PrivateOf(irp)->builtByIoManager = true;
    irp->UserEvent = event;
    irp->UserIosb = ioStatus;
    irp->RequestorMode = KernelMode;
    irp->RequestorAccount = KvRequestorLocalSystem;
    // Status starts as success, the value a dispatch routine sees until it sets another.
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The next location is the one the first IofCallDriver moves to, so the major function lands
    // where the top driver reads it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    return irp;
}

}  // namespace kvnt

KV_BEGIN_C

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    // A zero or negative stackSize yields null.
    if (stackSize < 1)
        return nullptr;
    size_t bytes = sizeof(IrpBlock) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize);
    void* memory = std::calloc(1, bytes);
    if (memory == nullptr)
        return nullptr;
    // Placement new gives the private part its default member values inside the zeroed memory.
    auto* block = new (memory) IrpBlock();
    PIRP irp = &block->irp;
    std::memset(LocationsOf(irp), 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize));
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize);
    irp->StackCount = stackSize;
    // Both positions start one past the last location; IofCallDriver steps down before each
    // dispatch, so with stackSize 3 the first call uses index 2 and CurrentLocation 3.
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = LocationsOf(irp) + stackSize;
    return irp;
}

void IoFreeIrp(PIRP irp) {
    auto* block =
        reinterpret_cast<IrpBlock*>(reinterpret_cast<char*>(irp) - offsetof(IrpBlock, irp));
    block->~IrpBlock();
    std::free(block);
}

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP irp) {
    auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
    if (mdl == nullptr)
        return nullptr;
    mdl->Size = sizeof(MDL);
    mdl->StartVa = virtualAddress;
    mdl->ByteOffset = 0;
    mdl->ByteCount = length;
    // The first MDL allocated for an IRP becomes its MdlAddress; later ones are not linked to it.
    if (irp != nullptr && irp->MdlAddress == nullptr)
        irp->MdlAddress = mdl;
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    std::free(mdl);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    // The mapped address is the MDL's own virtual address, and the nonpaged flag makes
    // MmGetSystemAddressForMdlSafe return it as is.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    if (mdl == nullptr)
        return nullptr;
    // An MDL neither mapped nor from nonpaged pool is mapped on first use to its own virtual
    // address and flagged, so later calls return the same pointer.
    if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        kvnt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
                       "IoCallDriver above DISPATCH_LEVEL");
    // Steps one location down before dispatch; running out means the stack is deeper than the
    // StackSize the IRP was allocated with.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
        kvnt::BugCheck(NO_MORE_IRP_STACK_LOCATIONS, "NO_MORE_IRP_STACK_LOCATIONS",
                       "IoCallDriver with no stack location left");
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = deviceObject;
    // The handler comes from the driver's MajorFunction table, indexed by the major function in
    // the new current location.
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status = dispatch(deviceObject, irp);
    // A dispatch routine must return at the IRQL it was called at, so each raise or spin lock it
    // takes must be undone before it returns.
    if (KeGetCurrentIrql() != irql)
        kvnt::BugCheck(0xC8, "IRQL_UNEXPECTED_VALUE",
                       "a dispatch routine returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                           " instead of " + std::to_string(irql));
    return status;
}

void IofCompleteRequest(PIRP irp, CCHAR) {
    // After a full completion CurrentLocation is StackCount + 2, which this check catches: with
    // StackCount 2 the loop ends at 3 and the final skip leaves 4, above 3.
    if (irp->CurrentLocation > irp->StackCount + 1 || irp->Type != 6)
        kvnt::BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS",
                       "an IRP completed twice");
    if (irp->IoStatus.Status == STATUS_PENDING)
        kvnt::BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS",
                       "an IRP completed with STATUS_PENDING");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        kvnt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
                       "IoCompleteRequest above DISPATCH_LEVEL");
    // Walks upward: each pass takes the completion routine stored in the current location, clears
    // it, and steps up one location before deciding whether to call it.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        // PendingReturned tells whether the location being left was marked pending by its driver.
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        const UCHAR control = stack->Control;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = irp->IoStatus.Status;
        // The routine runs only if its control bits cover the outcome: success, error, or cancel.
        const bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                   (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // The routine gets the device of the location now current, the driver that registered
            // it; past the top location it gets null.
            PDEVICE_OBJECT owner = irp->CurrentLocation <= irp->StackCount
                                       ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                       : nullptr;
            // STATUS_MORE_PROCESSING_REQUIRED stops the walk at once: this call does not reach
            // FinishIrp, so the status block is not written, the event is not set and the IRP is
            // not freed.
            if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine run, a pending mark is copied up to the next location, so each
            // driver above sees PendingReturned in turn.
            IoMarkIrpPending(irp);
        }
    }
    // Past the last location: a second completion of this IRP is caught above.
    IoSkipCurrentIrpStackLocation(irp);
    FinishIrp(irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    UCHAR major = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    PIRP irp = kvnt::BuildIrp(major, deviceObject, event, ioStatusBlock);
    if (irp == nullptr)
        return nullptr;
    kvnt::IrpPrivate* priv = kvnt::PrivateOf(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    irp->UserBuffer = outputBuffer;
    // The transfer method comes from the two low bits of the control code and decides how the
    // buffers reach the driver.
    switch (METHOD_FROM_CTL_CODE(ioControlCode)) {
        case METHOD_BUFFERED: {
            // One system buffer serves both directions and is as large as the bigger length: 8
            // bytes in and 64 out give 64 bytes, with the input in the first 8.
            ULONG size =
                inputBufferLength > outputBufferLength ? inputBufferLength : outputBufferLength;
            if (size > 0) {
                irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(size);
                if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                    IoFreeIrp(irp);
                    return nullptr;
                }
                if (inputBuffer != nullptr && inputBufferLength > 0)
                    std::memcpy(irp->AssociatedIrp.SystemBuffer, inputBuffer, inputBufferLength);
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                if (outputBuffer != nullptr && outputBufferLength > 0)
                    irp->Flags |= IRP_INPUT_OPERATION;
            }
            priv->bufferedIoctl = true;
            // A zero output length leaves no copy-out target, so FinishIrp copies nothing back.
            priv->copyOutTarget = outputBufferLength > 0 ? outputBuffer : nullptr;
            priv->copyOutLimit = outputBufferLength;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Both direct methods buffer the input the same way; the output is described by an
            // MDL, which also becomes the IRP's MdlAddress and is freed at completion.
            if (inputBuffer != nullptr && inputBufferLength > 0) {
                irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(inputBufferLength);
                if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                    IoFreeIrp(irp);
                    return nullptr;
                }
                std::memcpy(irp->AssociatedIrp.SystemBuffer, inputBuffer, inputBufferLength);
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
            if (outputBuffer != nullptr && outputBufferLength > 0) {
                priv->builtMdl = IoAllocateMdl(outputBuffer, outputBufferLength, FALSE, FALSE, irp);
            }
            break;
        default:
            // Any other method passes the input pointer through in Type3InputBuffer and the output
            // pointer in UserBuffer, with no copy.
            next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
            break;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatusBlock) {
    PIRP irp =
        kvnt::BuildIrp(static_cast<UCHAR>(majorFunction), deviceObject, event, ioStatusBlock);
    if (irp == nullptr)
        return nullptr;
    // Other major functions get the IRP with only its major function, event and status block set.
    if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE)
        return irp;
    kvnt::IrpPrivate* priv = kvnt::PrivateOf(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Read.Length = length;
    // A null starting offset means offset 0.
    next->Parameters.Read.ByteOffset.QuadPart = startingOffset ? startingOffset->QuadPart : 0;
    irp->UserBuffer = buffer;
    // The device's flags choose the transfer: a system buffer for DO_BUFFERED_IO, an MDL over the
    // caller's buffer for DO_DIRECT_IO, and with neither the driver gets only UserBuffer.
    if (deviceObject->Flags & DO_BUFFERED_IO) {
        // A zero length still asks for one byte, since malloc may return null for zero and null is
        // taken as failure.
        irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(length ? length : 1);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) {
            IoFreeIrp(irp);
            return nullptr;
        }
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // A write copies the caller's data in now; a read is copied back to the caller by
        // FinishIrp, at most length bytes.
        if (majorFunction == IRP_MJ_WRITE) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
        } else {
            irp->Flags |= IRP_INPUT_OPERATION;
            priv->bufferedRead = true;
            priv->copyOutTarget = buffer;
            priv->copyOutLimit = length;
        }
    } else if (deviceObject->Flags & DO_DIRECT_IO) {
        priv->builtMdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (priv->builtMdl == nullptr) {
            IoFreeIrp(irp);
            return nullptr;
        }
        // Marks the MDL nonpaged, so a driver mapping it gets the caller's buffer address back.
        MmBuildMdlForNonPagedPool(priv->builtMdl);
    }
    return irp;
}

BOOLEAN KvIrpRequestorIsPrivileged(PIRP irp) {
    // Only LocalSystem and Administrator count; IRPs from kvnt::BuildIrp are LocalSystem unless
    // their account is replaced afterwards.
    return irp->RequestorAccount == KvRequestorLocalSystem ||
           irp->RequestorAccount == KvRequestorAdministrator;
}

void PoStartNextPowerIrp(PIRP irp) {
    // Only a null IRP is checked; the call has no other effect.
    if (irp == nullptr)
        kvnt::BugCheck(0x9F, "DRIVER_POWER_STATE_FAILURE", "PoStartNextPowerIrp without an IRP");
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // Power IRPs go through IofCallDriver like any other.
    return IofCallDriver(deviceObject, irp);
}

KV_END_C
