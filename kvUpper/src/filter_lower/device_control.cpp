// Device control: the filter control codes, the disk queries that make the map,
// and the shadow-copy flush-and-hold that splits it.
#include "lower_filter.h"

#include <cstring>

namespace {

FilterDeviceExtension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<FilterDeviceExtension*>(device->DeviceExtension);
}

// These disk queries make DispatchDeviceControl call GetLength before passing the request down.
bool IsDiskQuery(ULONG code) {
    switch (code) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_PARTITION_INFO_EX:
        case IOCTL_DISK_GET_MEDIA_TYPES:
        case IOCTL_DISK_GET_PARTITION_INFO:
        case IOCTL_DISK_GET_LENGTH_INFO:
        case IOCTL_STORAGE_GET_MEDIA_TYPES:
            return true;
        default:
            return false;
    }
}

bool IsCopyOnWriteCode(ULONG code) {
    switch (code) {
        case ZQFLTR_IOCTL_MAPQUERY_COW:
        case ZQFLTR_IOCTL_MAPSET_COW:
        case ZQFLTR_IOCTL_MAPRESET_COW:
        case ZQFLTR_IOCTL_SNAPSHOT_COW:
        case ZQFLTR_IOCTL_SNAPINT_COW:
        case ZQFLTR_IOCTL_STOPTHREADS_COW:
            return true;
        default:
            return false;
    }
}

// Every code listed here, and every copy-on-write code, is completed by this filter and never
// reaches the volume. The copy-on-write codes fail in ServeFilterCode's default case.
bool IsFilterCode(ULONG code) {
    switch (code) {
        case ZQFLTR_IOCTL_MAPSAVE:
        case ZQFLTR_IOCTL_MAPREAD:
        case ZQFLTR_IOCTL_DISKREAD:
        case ZQFLTR_IOCTL_DISKWRITE:
        case ZQFLTR_IOCTL_MAPQUERY:
        case ZQFLTR_IOCTL_MAPSET:
        case ZQFLTR_IOCTL_MAPGET:
        case ZQFLTR_IOCTL_SNAPFORWARD:
        case ZQFLTR_IOCTL_SNAPROLLBACK:
        case ZQFLTR_IOCTL_VSSWATCH:
        case ZQFLTR_IOCTL_VSSCANCEL:
            return true;
        default:
            return IsCopyOnWriteCode(code);
    }
}

// The block is read from the caller's buffer, overwritten field by field, and only the first
// MAP_QUERY_BLOCK_WRITTEN_BYTES are copied back.
NTSTATUS ServeMapQuery(FilterDeviceExtension* ext, PUCHAR buffer) {
    MapQueryBlock block;
    std::memcpy(&block, buffer, sizeof block);  // the bytes not written stay as sent
    std::memcpy(block.Version, ZQFLTR_DRIVER_VERSION, sizeof ZQFLTR_DRIVER_VERSION);
    block.VolumeNumber = ext->VolumeNumber;
    block.Watch = ext->Watch;
    block.Generation = ext->Generation;
    block.VolLen = ext->VolLen;
    block.BlockCount = ext->BlockCount;
    block.MapUlongCnt = ext->MapUlongCnt;
    block.MapByteCnt = ext->MapByteCnt;
    block.MapFileOffset = ext->MapFileOffset;
    block.MapStatus = ext->MapStatus;
    std::memcpy(buffer, &block, MAP_QUERY_BLOCK_WRITTEN_BYTES);
    DbgPrint("QMFL_%u: IOCTL_MAPQUERY: %s %u %u %I64u %I64u %u %u %I64u %u\n", ext->VolumeNumber,
             ZQFLTR_DRIVER_VERSION, block.Watch, block.Generation, block.VolLen, block.BlockCount,
             block.MapUlongCnt, block.MapByteCnt, block.MapFileOffset, block.MapStatus);
    return STATUS_SUCCESS;
}

NTSTATUS ServeMapSet(FilterDeviceExtension* ext, const UCHAR* buffer) {
    MapQueryBlock block;
    std::memcpy(&block, buffer, sizeof block);
    // A bad volume number or a zero map offset fails without changing the extension. Otherwise
    // both values are stored.
    if (block.VolumeNumber > ZQFLTR_MAX_VOLUME_NUMBER || block.MapFileOffset == 0) {
        DbgPrint("QMFL_%u: IOCTL_MAPSET: Invalid_Param: %u %I64u %s\n", ext->VolumeNumber,
                 block.VolumeNumber, block.MapFileOffset, ZQFLTR_DRIVER_VERSION);
        return STATUS_UNSUCCESSFUL;
    }
    ext->VolumeNumber = block.VolumeNumber;
    ext->MapFileOffset = block.MapFileOffset;
    DbgPrint("QMFL_%u: IOCTL_MAPSET: %I64u %s\n", ext->VolumeNumber, ext->MapFileOffset,
             ZQFLTR_DRIVER_VERSION);
    return STATUS_SUCCESS;
}

NTSTATUS ServeMapGet(FilterDeviceExtension* ext, PUCHAR buffer) {
    MapChunkHeader chunk;
    std::memcpy(&chunk, buffer, sizeof chunk);
    // An offset past MapByteCnt fails, while an offset equal to it gives a chunk of length 0.
    if (ext->SnapshotMap == nullptr || chunk.Offset > ext->MapByteCnt)
        return STATUS_UNSUCCESSFUL;
    // For example, with MapByteCnt 10,000 and Offset 9,000, left is 1,000. If that is below
    // ZQFLTR_MAPGET_CHUNK, Length is 1,000.
    const ULONG left = ext->MapByteCnt - chunk.Offset;
    chunk.Length = left < ZQFLTR_MAPGET_CHUNK ? left : ZQFLTR_MAPGET_CHUNK;
    std::memcpy(buffer, &chunk, sizeof chunk);
    PUCHAR data = buffer + MAP_CHUNK_DATA_OFFSET;
    std::memcpy(data, reinterpret_cast<PUCHAR>(ext->SnapshotMap) + chunk.Offset, chunk.Length);
    // The rest of the chunk area is zeroed, so the caller never gets earlier buffer contents past
    // Length.
    std::memset(data + chunk.Length, 0, ZQFLTR_MAPGET_CHUNK - chunk.Length);
    DbgPrint("QMFL_%u: IOCTL_MAPGET: OFF: %u LEN: %u\n", ext->VolumeNumber, chunk.Offset,
             chunk.Length);
    return STATUS_SUCCESS;
}

NTSTATUS ServeDiskRead(FilterDeviceExtension* ext, PUCHAR buffer) {
    // Disk reads are refused above APC_LEVEL. The message is printed only when the level is no
    // higher than DISPATCH_LEVEL.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
            DbgPrint("QMFL_%u: IOCTL_DISKREAD_IRQL\n", ext->VolumeNumber);
        return STATUS_UNSUCCESSFUL;
    }
    ULONGLONG offset;
    std::memcpy(&offset, buffer, sizeof offset);
    DbgPrint("QMFL_%u: IOCTL_DISKREAD: OFF: %I64u\n", ext->VolumeNumber, offset);
    // The data is placed at ZQFLTR_DISK_IO_DATA_OFFSET, where ZQFLTR_diskread copies it from.
    return ReadDev(ext, buffer + ZQFLTR_DISK_IO_DATA_OFFSET, offset, ZQFLTR_DISK_IO_SIZE, TRUE);
}

NTSTATUS ServeDiskWrite(FilterDeviceExtension* ext, PUCHAR buffer) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
            DbgPrint("QMFL_%u: IOCTL_DISKWRITE_IRQL\n", ext->VolumeNumber);
        return STATUS_UNSUCCESSFUL;
    }
    ULONGLONG offset;
    std::memcpy(&offset, buffer, sizeof offset);
    DbgPrint("QMFL_%u: IOCTL_DISKWRITE: OFF: %I64u\n", ext->VolumeNumber, offset);
    // The data is taken from ZQFLTR_DISK_IO_DATA_OFFSET, where ZQFLTR_diskwrite puts it.
    return WriteDev(ext, offset, buffer + ZQFLTR_DISK_IO_DATA_OFFSET, ZQFLTR_DISK_IO_SIZE);
}

NTSTATUS ServeFilterCode(FilterDeviceExtension* ext, ULONG code, PUCHAR buffer) {
    const ULONG volume = ext->VolumeNumber;
    NTSTATUS status;
    switch (code) {
        case ZQFLTR_IOCTL_MAPSAVE:
            // Any failure from SaveMap or ReadMap is reported as STATUS_UNSUCCESSFUL, and its own
            // status is dropped.
            if (!NT_SUCCESS(SaveMap(ext, 0)))
                return STATUS_UNSUCCESSFUL;
            DbgPrint("QMFL_%u: IOCTL_MAPSAVE: OK\n", volume);
            return STATUS_SUCCESS;
        case ZQFLTR_IOCTL_MAPREAD:
            if (!NT_SUCCESS(ReadMap(ext)))
                return STATUS_UNSUCCESSFUL;
            DbgPrint("QMFL_%u: IOCTL_MAPREAD: OK\n", volume);
            return STATUS_SUCCESS;
        case ZQFLTR_IOCTL_DISKREAD:
            return ServeDiskRead(ext, buffer);
        case ZQFLTR_IOCTL_DISKWRITE:
            return ServeDiskWrite(ext, buffer);
        case ZQFLTR_IOCTL_MAPQUERY:
            return ServeMapQuery(ext, buffer);
        case ZQFLTR_IOCTL_MAPSET:
            return ServeMapSet(ext, buffer);
        case ZQFLTR_IOCTL_MAPGET:
            return ServeMapGet(ext, buffer);
        case ZQFLTR_IOCTL_SNAPFORWARD:
            status = SnapForward(ext);
            if (NT_SUCCESS(status))
                DbgPrint("QMFL_%u: IOCTL_SNAPFORWARD: OK\n", volume);
            return status;
        case ZQFLTR_IOCTL_SNAPROLLBACK:
            status = SnapRollback(ext);
            if (NT_SUCCESS(status))
                DbgPrint("QMFL_%u: IOCTL_SNAPROLLBACK: OK\n", volume);
            return status;
        case ZQFLTR_IOCTL_VSSWATCH:
            // With Watch at 1, the next flush-and-hold goes through VssDispatch.
            ext->Watch = 1;
            DbgPrint("QMFL_%u: IOCTL_VSSWATCH: OK\n", volume);
            return STATUS_SUCCESS;
        case ZQFLTR_IOCTL_VSSCANCEL:
            // Cancel disarms the watch and zeroes MapByteCnt bytes of the snapshot map, if one
            // exists.
            ext->Watch = 0;
            if (ext->SnapshotMap != nullptr)
                std::memset(ext->SnapshotMap, 0, ext->MapByteCnt);
            DbgPrint("QMFL_%u: IOCTL_VSSCANCEL: OK\n", volume);
            return STATUS_SUCCESS;
        default:  // the copy-on-write codes are not served
            DbgPrint("QMFL_%u: IOCTL_COW_INVALID: %d\n", volume, static_cast<int>(code));
            return STATUS_UNSUCCESSFUL;
    }
}

// The filter codes are completed here. Only LocalSystem and administrators may
// use them (the map query excepted), and both buffers must be the full 65,536
// bytes, so that nothing is read or written past what the caller passed.
NTSTATUS CompleteFilterCode(FilterDeviceExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status;
    // On success, and on failures from ServeFilterCode or the IRQL check, Information reports the
    // full buffer size. It is 0 only for the access and size refusals.
    ULONG_PTR information = ZQFLTR_IO_BUFFER_SIZE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        status = STATUS_UNSUCCESSFUL;
    } else if (code != ZQFLTR_IOCTL_MAPQUERY && !KvIrpRequestorIsPrivileged(irp)) {
        status = STATUS_ACCESS_DENIED;
        information = 0;
    } else if (stack->Parameters.DeviceIoControl.InputBufferLength < ZQFLTR_IO_BUFFER_SIZE ||
               stack->Parameters.DeviceIoControl.OutputBufferLength < ZQFLTR_IO_BUFFER_SIZE ||
               irp->AssociatedIrp.SystemBuffer == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        information = 0;
    } else {
        status = ServeFilterCode(ext, code, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer));
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The request is completed here and never passed down to the volume.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS VssComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* ext = static_cast<FilterDeviceExtension*>(context);
    // Marking the request pending when the lower driver returned pending keeps the request's state
    // consistent up the stack.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    DbgPrint("QMFL_%u: VSS_Complete\n", ext->VolumeNumber);
    // A failed flush-and-hold sets Watch back to 1, so the next one is routed through VssDispatch
    // again. On success the map is moved forward by SnapForward.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        ext->Watch = 1;  // the next flush-and-hold splits
        DbgPrint("QMFL_%u: VSS_NoSnap: IOCTL_FAIL\n", ext->VolumeNumber);
    } else {
        SnapForward(ext);
        DbgPrint("QMFL_%u: VSS_SnapForward: OK\n", ext->VolumeNumber);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VssDispatch(FilterDeviceExtension* ext, PIRP irp) {
    if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
        DbgPrint("QMFL_%u: VSS_Dispatch\n", ext->VolumeNumber);
    // Watch is cleared before the request goes down, so another flush-and-hold while this one is
    // outstanding passes straight through.
    ext->Watch = 0;
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The completion routine runs on success, error and cancel alike, so Watch is always either
    // re-armed or followed by SnapForward.
    IoSetCompletionRoutine(irp, VssComplete, ext, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->LowerDevice, irp);
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    FilterDeviceExtension* ext = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Filter codes are completed here. Disk queries refresh the length and then pass down. A
    // flush-and-hold is intercepted only while Watch is 1. Everything else passes through
    // unchanged.
    if (IsFilterCode(code))
        return CompleteFilterCode(ext, irp, stack);
    if (IsDiskQuery(code))
        GetLength(ext);
    else if (code == IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES && ext->Watch == 1)
        return VssDispatch(ext, irp);
    return DispatchPassThrough(device, irp);
}
