// Saving the maps to diskmap.cib and reading them back, below the filter at the
// file's byte offset on the volume, in 65,536-byte chunks through the transfer buffer.
#include "lower_filter.h"

#include <cstring>

namespace {

bool WaitForSaveMutex(FilterDeviceExtension* ext) {
    return KeWaitForSingleObject(&ext->SaveMutex, Executive, KernelMode, FALSE, nullptr) ==
           STATUS_SUCCESS;
}

bool MapExists(FilterDeviceExtension* ext) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    const bool exists = ext->LiveMap != nullptr;
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    return exists;
}

// Every byte of the map and its trailer that a piece carries must lie on the
// volume: a transfer cut short at the volume's end would save or read a map
// without its trailer and still succeed.
NTSTATUS PieceOnVolume(const FilterDeviceExtension* ext, ULONGLONG position, ULONG piece) {
    const ULONGLONG start = ext->MapFileOffset + position;
    if (start < ext->MapFileOffset || start > ext->VolLen || piece > ext->VolLen - start)
        return STATUS_END_OF_FILE;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SaveMap(FilterDeviceExtension* ext, ULONG cleanFlag) {
    const ULONG volume = ext->VolumeNumber;
    if (KeGetCurrentIrql() > APC_LEVEL) {
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
            DbgPrint("QMFL_%u: SaveMap: ERR_IRQL\n", volume);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ext->MapFileOffset == 0) {
        DbgPrint("QMFL_%u: SaveMap: ERR_DEST\n", volume);
        return STATUS_UNSUCCESSFUL;
    }
    if (!WaitForSaveMutex(ext)) {
        DbgPrint("QMFL_%u: SaveMap: ERR_REENTRY\n", volume);
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    if (ext->LiveMap == nullptr) {
        KeReleaseSpinLock(&ext->MapLock, oldIrql);
        KeReleaseMutex(&ext->SaveMutex, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(ext->SaveBuffer, ext->LiveMap, ext->MapByteCnt);
    KeReleaseSpinLock(&ext->MapLock, oldIrql);

    // The file holds both maps: a block sent in no sync yet is in one of them.
    auto* saved = reinterpret_cast<PULONG>(ext->SaveBuffer);
    for (ULONG word = 0; word < ext->MapUlongCnt; ++word)
        saved[word] |= ext->SnapshotMap[word];

    MapTrailer trailer;
    std::memset(&trailer, 0, sizeof trailer);
    trailer.CleanFlag = cleanFlag == 1 ? 1 : 0;
    std::memcpy(trailer.Signature, MAP_FILE_SIGNATURE, MAP_SIGNATURE_LENGTH);
    std::memcpy(ext->SaveBuffer + ext->MapByteCnt, &trailer, sizeof trailer);

    const ULONGLONG total = static_cast<ULONGLONG>(ext->MapByteCnt) + MAP_TRAILER_SIZE;
    for (ULONGLONG position = 0; position < total;) {
        const ULONG piece = static_cast<ULONG>(total - position < MAP_FILE_CHUNK ? total - position
                                                                                 : MAP_FILE_CHUNK);
        std::memset(ext->TransferBuffer, 0, MAP_FILE_CHUNK);
        std::memcpy(ext->TransferBuffer, ext->SaveBuffer + position, piece);
        NTSTATUS status = PieceOnVolume(ext, position, piece);
        if (NT_SUCCESS(status))
            status =
                WriteDev(ext, ext->MapFileOffset + position, ext->TransferBuffer, MAP_FILE_CHUNK);
        if (!NT_SUCCESS(status)) {
            DbgPrint("QMFL_%u: SaveMap: ERR_WRITE: ERR: 0x%X, MapByteAdd: %I64u\n", volume,
                     static_cast<ULONG>(status), position);
            KeReleaseMutex(&ext->SaveMutex, FALSE);
            return status;
        }
        position += piece;
    }
    ext->MapStatus = ZQFLTR_MAP_OK;
    KeReleaseMutex(&ext->SaveMutex, FALSE);
    DbgPrint("QMFL_%u: SaveMap: OK\n", volume);
    return STATUS_SUCCESS;
}

// A read takes the save mutex too, so it never sees a half-written file of a save
// running at the same time, and it is strict: any piece that cannot be read fails
// the whole read and nothing is merged.
NTSTATUS ReadMap(FilterDeviceExtension* ext) {
    const ULONG volume = ext->VolumeNumber;
    if (KeGetCurrentIrql() > APC_LEVEL) {
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
            DbgPrint("QMFL_%u: ReadMap: ERR_IRQL\n", volume);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ext->MapFileOffset == 0) {
        DbgPrint("QMFL_%u: ReadMap: ERR_DEST\n", volume);
        return STATUS_UNSUCCESSFUL;
    }
    if (!MapExists(ext))
        return STATUS_UNSUCCESSFUL;
    if (!WaitForSaveMutex(ext))
        return STATUS_UNSUCCESSFUL;

    const ULONGLONG total = static_cast<ULONGLONG>(ext->MapByteCnt) + MAP_TRAILER_SIZE;
    std::memset(ext->SaveBuffer, 0, total);
    for (ULONGLONG position = 0; position < total;) {
        const ULONG piece = static_cast<ULONG>(total - position < MAP_FILE_CHUNK ? total - position
                                                                                 : MAP_FILE_CHUNK);
        NTSTATUS status = PieceOnVolume(ext, position, piece);
        if (NT_SUCCESS(status))
            status = ReadDev(ext, ext->TransferBuffer, ext->MapFileOffset + position,
                             MAP_FILE_CHUNK, FALSE);
        if (!NT_SUCCESS(status)) {
            ext->MapStatus = ZQFLTR_MAP_ERR_READ;
            DbgPrint("QMFL_%u: ReadMap: ERR_READ: ERR: 0x%X, MapByteAdd: %I64u\n", volume,
                     static_cast<ULONG>(status), position);
            KeReleaseMutex(&ext->SaveMutex, FALSE);
            return status;
        }
        std::memcpy(ext->SaveBuffer + position, ext->TransferBuffer, piece);
        position += piece;
    }

    MapTrailer trailer;
    std::memcpy(&trailer, ext->SaveBuffer + ext->MapByteCnt, sizeof trailer);
    if (std::memcmp(trailer.Signature, MAP_FILE_SIGNATURE, MAP_SIGNATURE_LENGTH) != 0 ||
        trailer.Terminator != 0) {
        ext->MapStatus = ZQFLTR_MAP_ERR_SIG;
        KeReleaseMutex(&ext->SaveMutex, FALSE);
        DbgPrint("QMFL_%u: ReadMap: ERR_SIG\n", volume);
        return STATUS_UNSUCCESSFUL;
    }

    auto* read = reinterpret_cast<const ULONG*>(ext->SaveBuffer);
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->MapLock, &oldIrql);
    for (ULONG word = 0; word < ext->MapUlongCnt; ++word)
        ext->LiveMap[word] |= read[word];
    KeReleaseSpinLock(&ext->MapLock, oldIrql);
    KeReleaseMutex(&ext->SaveMutex, FALSE);

    if (trailer.CleanFlag == 1) {
        DbgPrint("QMFL_%u: ReadMap: OK\n", volume);
        return STATUS_SUCCESS;
    }
    ext->MapStatus = ZQFLTR_MAP_ERR_INIT;
    DbgPrint("QMFL_%u: ReadMap: ERR_INIT\n", volume);
    return STATUS_UNSUCCESSFUL;
}
