// Sizing and allocating the maps at the first disk query that passes the filter.
#include "lower_filter.h"

#include <cstring>

namespace {

// These three statuses mean the device below does not serve the length query, so GetLength falls
// back to partition information; any other failure ends GetLength.
bool QueryNotServed(NTSTATUS status) {
    return status == STATUS_NOT_IMPLEMENTED || status == STATUS_NOT_SUPPORTED ||
           status == STATUS_INVALID_DEVICE_REQUEST;
}

// A value for a %u field of a message: clamped rather than wrapped.
ULONG ForMessage(ULONGLONG value) {
    // Example: a value of 5,000,000,000 prints as 4,294,967,295.
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(value);
}

}  // namespace

// Builds a device control request with no input buffer and waits on the event only when the call
// pends; the event and status block live on this stack, which is why the wait finishes before
// returning.
NTSTATUS SendDeviceIoctl(PDEVICE_OBJECT device, ULONG code, PVOID output, ULONG outputLength) {
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, output, outputLength, FALSE,
                                             &event, &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS GetLength(FilterDeviceExtension* ext) {
    const ULONG volume = ext->VolumeNumber;
    // GetLength sends requests and waits for them, so it runs only at APC_LEVEL or below; above
    // DISPATCH_LEVEL even the message is skipped.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
            DbgPrint("QMFL_%u: GetLength: ERR_IRQL\n", volume);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL oldIrql;
    // Once a map is made, later calls return at once without querying, so the map keeps the size
    // learned at the first query.
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    const bool made = ext->LiveMap != nullptr;
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    if (made)
        return STATUS_SUCCESS;

    // The length of the volume, from the length query or, where the device below
    // does not serve it, from its partition information.
    const char* name = "GetLength";
    ULONGLONG volLen = 0;
    GET_LENGTH_INFORMATION lengthInfo{};
    NTSTATUS status = SendDeviceIoctl(ext->LowerDevice, IOCTL_DISK_GET_LENGTH_INFO, &lengthInfo,
                                      sizeof lengthInfo);
    if (NT_SUCCESS(status)) {
        volLen = static_cast<ULONGLONG>(lengthInfo.Length.QuadPart);
    } else if (QueryNotServed(status)) {
        name = "GetLength_2k";
        PARTITION_INFORMATION partition{};
        status = SendDeviceIoctl(ext->LowerDevice, IOCTL_DISK_GET_PARTITION_INFO, &partition,
                                 sizeof partition);
        if (!NT_SUCCESS(status)) {
            DbgPrint("QMFL_%u: GetLength_2K: ERR: 0x%X\n", volume, static_cast<ULONG>(status));
            return status;
        }
        volLen = static_cast<ULONGLONG>(partition.PartitionLength.QuadPart);
    } else {
        DbgPrint("QMFL_%u: GetLength: ERR: 0x%X\n", volume, static_cast<ULONG>(status));
        return status;
    }
    // A zero length is refused like a failed allocation and leaves no map.
    if (volLen == 0) {
        DbgPrint("QMFL_%u: %s: ERR_LEN_ZERO: 0x%X\n", volume, name, static_cast<ULONG>(status));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Sizes in 64 bits; a map block that would not fit 32 bits is refused like a
    // failed allocation.
    const ULONGLONG blockCount = (volLen + ZQFLTR_BLOCK_SIZE - 1) / ZQFLTR_BLOCK_SIZE;
    // Example: 8,388,608 bytes give 128 blocks, 4 words and 16 bytes per map; memLen is 3 × 16 +
    // 512 = 560, room for the live map, the snapshot map and the save buffer with its 512-byte
    // trailer.
    const ULONGLONG ulongCount = (blockCount + 31) / 32;
    const ULONGLONG byteCount = ulongCount * 4;
    const ULONGLONG memLen = 3 * byteCount + MAP_TRAILER_SIZE;
    PVOID mapMemory = nullptr;
    // A size beyond 32 bits leaves mapMemory null and takes the allocation-failure path.
    if (memLen <= 0xFFFFFFFFull)
        mapMemory = ExAllocatePoolWithTagPriority(NonPagedPool, memLen, KV_LOWER_POOL_TAG,
                                                  HighPoolPriority);
    if (mapMemory == nullptr) {
        DbgPrint("QMFL_%u: %s: ERR_MALLOC1: MemLen: %u, VolLen: %I64u, MapSize: %u\n", volume, name,
                 ForMessage(memLen), volLen, ForMessage(ulongCount));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID transfer = ExAllocatePoolWithTagPriority(NonPagedPool, MAP_FILE_CHUNK, KV_LOWER_POOL_TAG,
                                                   HighPoolPriority);
    if (transfer == nullptr) {
        ExFreePoolWithTag(mapMemory, KV_LOWER_POOL_TAG);
        DbgPrint("QMFL_%u: %s: ERR_MALLOC2\n", volume, name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing starts the live and snapshot maps with no block marked.
    std::memset(mapMemory, 0, memLen);
    std::memset(transfer, 0, MAP_FILE_CHUNK);

    bool installed = false;
    // Checked again under the lock: another caller may have installed a map since the first check,
    // and then this call frees its own memory and reports ERR_REENTRY.
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    if (ext->LiveMap == nullptr) {
        auto* bytes = static_cast<PUCHAR>(mapMemory);
        // Layout of the one block: live map at 0, snapshot map at byteCount, save buffer from 2 ×
        // byteCount for byteCount + 512 bytes. All fields change in one lock hold, so code that
        // finds LiveMap set under the lock also finds its counts.
        ext->MapMemory = mapMemory;
        ext->LiveMap = reinterpret_cast<PULONG>(bytes);
        ext->SnapshotMap = reinterpret_cast<PULONG>(bytes + byteCount);
        ext->SaveBuffer = bytes + 2 * byteCount;
        ext->BlockCount = blockCount;
        ext->MapUlongCnt = static_cast<ULONG>(ulongCount);
        ext->MapByteCnt = static_cast<ULONG>(byteCount);
        ext->VolLen = volLen;
        ext->TransferBuffer = static_cast<PUCHAR>(transfer);
        installed = true;
    }
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    if (!installed) {
        ExFreePoolWithTag(transfer, KV_LOWER_POOL_TAG);
        ExFreePoolWithTag(mapMemory, KV_LOWER_POOL_TAG);
        DbgPrint("QMFL_%u: %s: ERR_REENTRY: MemLen: %u, VolLen: %I64u, MapSize: %u\n", volume, name,
                 static_cast<ULONG>(memLen), volLen, static_cast<ULONG>(ulongCount));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DbgPrint("QMFL_%u: %s: MemLen: %u, VolLen: %I64u, MapUlongCnt: %u, MapByteCnt: %u\n", volume,
             name, static_cast<ULONG>(memLen), volLen, static_cast<ULONG>(ulongCount),
             static_cast<ULONG>(byteCount));
    // Here status is that of whichever query supplied the length, a success code.
    return status;
}

void FreeMapMemory(FilterDeviceExtension* ext) {
    KIRQL oldIrql;
    // Pointers are taken and cleared under the lock and freed after it is released, so MarkBlocks
    // then finds LiveMap null and marks nothing. With no map made both pointers are null and
    // nothing is freed.
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    PVOID mapMemory = ext->MapMemory;
    PVOID transfer = ext->TransferBuffer;
    ext->MapMemory = nullptr;
    ext->LiveMap = nullptr;
    ext->SnapshotMap = nullptr;
    ext->SaveBuffer = nullptr;
    ext->TransferBuffer = nullptr;
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    if (mapMemory != nullptr)
        ExFreePoolWithTag(mapMemory, KV_LOWER_POOL_TAG);
    if (transfer != nullptr)
        ExFreePoolWithTag(transfer, KV_LOWER_POOL_TAG);
}
