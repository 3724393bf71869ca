// Reads and writes of the volume below the filter, checked against its length
// and sector alignment; they never pass the filter's own write marking.
#include "lower_filter.h"

#include <cstring>

namespace {

// Offsets and clipped lengths must both be multiples of this.
constexpr ULONG kSector = 512;
// Size of each piece in the lenient read's retry.
constexpr ULONG kRetryPiece = 4096;

// The bytes of [offset, offset + length) that lie on the volume.
ULONG ClippedLength(const FilterDeviceExtension* ext, ULONGLONG offset, ULONG length,
                    const char* who) {
    // Testing length <= VolLen - offset instead of offset + length <= VolLen cannot overflow. For
    // example, VolLen 8,388,608, offset 8,388,096 and length 4,096 fail this test and clip to 512.
    if (offset <= ext->VolLen && length <= ext->VolLen - offset)
        return length;
    DbgPrint("QMFL_%u: %s: ERR_OVERFLOW_DET: Offset: %I64u, Len: %u\n", ext->VolumeNumber, who,
             offset, length);
    return offset > ext->VolLen ? 0 : static_cast<ULONG>(ext->VolLen - offset);
}

}  // namespace

// Builds a synchronous FSD read or write IRP tied to a stack event, passes it to `device`, and
// waits on the event only when the call pends, then reads the status the IRP left in ioStatus. If
// no IRP can be built, it returns STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SyncBlockIo(PDEVICE_OBJECT device, UCHAR majorFunction, ULONGLONG offset, PVOID buffer,
                     ULONG length) {
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    PIRP irp = IoBuildSynchronousFsdRequest(majorFunction, device, buffer, length, &start, &event,
                                            &ioStatus);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS ReadDev(FilterDeviceExtension* ext, PUCHAR buffer, ULONGLONG offset, ULONG length,
                 BOOLEAN lenient) {
    const ULONG volume = ext->VolumeNumber;
    const ULONG n = ClippedLength(ext, offset, length, "ReadDev");
    // n is zero when the offset sits exactly at the volume's end, and ClippedLength has already
    // logged ERR_OVERFLOW_DET for any clipped range.
    if (offset > ext->VolLen || n == 0 || n > length) {
        DbgPrint("QMFL_%u: ReadDev: ERR_ADDR: Offset: %I64u, Len: %u\n", volume, offset, n);
        return STATUS_UNSUCCESSFUL;
    }
    // Alignment is checked on the clipped length; offset 100 fails here with its full 4,096.
    if (offset % kSector != 0 || n % kSector != 0) {
        DbgPrint("QMFL_%u: ReadDev: ERR_ALIGN: Offset: %I64u, Len: %u\n", volume, offset, n);
        return STATUS_UNSUCCESSFUL;
    }
    if (buffer == nullptr) {
        DbgPrint("QMFL_%u: ReadDev: ERR_MALLOC: Offset: %I64u, Len: %u\n", volume, offset, n);
        return STATUS_UNSUCCESSFUL;
    }
    // The whole caller length is cleared, so bytes past the clipped n read as zero, such as the
    // last 3,584 of a 4,096-byte read clipped to 512.
    std::memset(buffer, 0, length);
    const NTSTATUS first = SyncBlockIo(ext->LowerDevice, IRP_MJ_READ, offset, buffer, n);
    if (NT_SUCCESS(first) || !lenient)
        return first;

    // Piece by piece: what cannot be read stays zero.
    std::memset(buffer, 0, length);
    ULONG pieces = 0, failed = 0;
    for (ULONG done = 0; done < n; done += kRetryPiece) {
        // The last piece is shorter when n is not a multiple of 4,096.
        const ULONG piece = n - done < kRetryPiece ? n - done : kRetryPiece;
        ++pieces;
        if (!NT_SUCCESS(
                SyncBlockIo(ext->LowerDevice, IRP_MJ_READ, offset + done, buffer + done, piece))) {
            ++failed;
            std::memset(buffer + done, 0, piece);
        }
    }
    // One readable piece is enough for success. Only when every piece fails is the first
    // whole-read status returned.
    if (failed < pieces)
        return STATUS_SUCCESS;
    DbgPrint("QMFL_%u: ReadDev: ERR: 0x%X, Offset: %I64u, Len: %u, ClsRd: %u\n", volume,
             static_cast<ULONG>(first), offset, n, pieces);
    return first;
}

// Uses the same range and alignment checks as ReadDev, but misalignment and null data return
// STATUS_INSUFFICIENT_RESOURCES. Only the clipped n bytes are written, with no piece retry.
NTSTATUS WriteDev(FilterDeviceExtension* ext, ULONGLONG offset, const UCHAR* data, ULONG length) {
    const ULONG volume = ext->VolumeNumber;
    const ULONG n = ClippedLength(ext, offset, length, "WriteDev");
    if (offset > ext->VolLen || n == 0 || n > length) {
        DbgPrint("QMFL_%u: WriteDev: ERR_ADDR: Offset: %I64u, Len: %u\n", volume, offset, n);
        return STATUS_UNSUCCESSFUL;
    }
    if (offset % kSector != 0 || n % kSector != 0) {
        DbgPrint("QMFL_%u: WriteDev: ERR_ALIGN: Offset: %I64u, Len: %u\n", volume, offset, n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (data == nullptr) {
        DbgPrint("QMFL_%u: WriteDev: ERR_MALLOC: Offset: %I64u, Len: %u\n", volume, offset, n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        SyncBlockIo(ext->LowerDevice, IRP_MJ_WRITE, offset, const_cast<UCHAR*>(data), n);
    if (!NT_SUCCESS(status))
        DbgPrint("QMFL_%u: WriteDev: ERR: 0x%X, Offset: %I64u, Len: %u\n", volume,
                 static_cast<ULONG>(status), offset, n);
    return status;
}
