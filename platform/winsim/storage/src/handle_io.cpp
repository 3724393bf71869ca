// The reads, writes and control codes of user handles (see handle_io.h).
#include "handle_io.h"

#include <kv/win_errors.h>
#include <string.h>

namespace kv::storage {

namespace {

// Volume, Disk and Snapshot handles count as devices. Only File handles do not.
bool IsDevice(const Handle& handle) {
    return handle.kind != Handle::Kind::File;
}

// This size is the unit of alignment for raw transfers. A handle whose snapshot was released falls
// back to 512 bytes. Files use 1, so any offset or length is aligned.
uint32_t SectorSizeOf(const Handle& handle) {
    switch (handle.kind) {
        case Handle::Kind::Volume:
            return handle.stack->volume->SectorSize();
        case Handle::Kind::Disk:
            return handle.disk->SectorSize();
        case Handle::Kind::Snapshot:
            return handle.snapshot != nullptr ? handle.snapshot->Device()->sectorSize : 512;
        default:
            return 1;
    }
}

// Both the offset and the length must be multiples of the sector size. With 512-byte sectors,
// offset 1024 and length 4096 pass, while length 1000 fails.
uint32_t CheckAligned(const Handle& handle, uint64_t offset, uint32_t length) {
    uint32_t sector = SectorSizeOf(handle);
    return offset % sector == 0 && length % sector == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace

bool DeviceHandleAllows(const Handle& handle, uint32_t code) {
    // Bits 14 and 15 of a control code hold the access it requires. A code whose field is 3 needs
    // both read and write rights on the handle. File handles always pass.
    uint32_t needed = (code >> 14) & 3;
    return !IsDevice(handle) ||
           (((needed & FILE_READ_ACCESS) == 0 || (handle.access & kReadRights) != 0) &&
            ((needed & FILE_WRITE_ACCESS) == 0 || (handle.access & kWriteRights) != 0));
}

uint32_t ErrorOf(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return ERROR_SUCCESS;
    }
    ULONG error = RtlNtStatusToDosError(status);
    // A failing NTSTATUS with no matching Windows error becomes ERROR_GEN_FAILURE, so a failure
    // never reads as ERROR_SUCCESS.
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

KvFile* ResolveFile(void* context, HANDLE handle) {
    auto* client = static_cast<Client*>(context);
    // A HANDLE value in a buffer is the client's handle id cast to a pointer. Only File entries
    // resolve; anything else gives null.
    auto it = client->handles.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    return it != client->handles.end() && it->second.kind == Handle::Kind::File ? it->second.file
                                                                                : nullptr;
}

KvVolume* ResolveVolume(void* context, HANDLE handle) {
    auto* client = static_cast<Client*>(context);
    auto it = client->handles.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    if (it == client->handles.end() || it->second.kind != Handle::Kind::Volume) {
        return nullptr;
    }
    // A volume handle resolves to the stack's mounted file system, which is null when nothing is
    // mounted.
    return it->second.stack->mounted;
}

// A drive-letter path gives the mounted file system of its stack. A snapshot path with a rest
// gives the snapshot's view. Every other path gives null.
KvVolume* VolumeOfPath(MachineStorage& storage, const ParsedPath& path) {
    if (path.kind == ParsedPath::Kind::File) {
        return path.stack != nullptr ? path.stack->mounted : nullptr;
    }
    if (path.kind == ParsedPath::Kind::Snapshot && !path.rest.empty()) {
        Snapshot* snapshot = storage.SnapshotByPath(path.device);
        return snapshot != nullptr ? snapshot->view : nullptr;
    }
    return nullptr;
}

uint64_t DeviceLength(const Handle& handle) {
    switch (handle.kind) {
        case Handle::Kind::Volume:
            return handle.stack->volume->Length();
        case Handle::Kind::Disk:
            return handle.disk->Length();
        case Handle::Kind::Snapshot:
            // A released snapshot reports length 0.
            return handle.snapshot != nullptr ? handle.snapshot->Device()->length : 0;
        default:
            return 0;
    }
}

// A raw read or write of a device handle at its position. Volume requests are

uint32_t DeviceTransfer(Handle& handle, UCHAR major, void* buffer, uint32_t length,
                        uint32_t* done) {
    *done = 0;
    // Reads need a read right and writes a write right; GENERIC_ALL counts as both.
    if ((handle.access & (major == IRP_MJ_READ ? kReadRights : kWriteRights)) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    // The alignment is checked at the handle's current position, set by a seek or by READ_AT.
    if (uint32_t e = CheckAligned(handle, handle.position, length); e != ERROR_SUCCESS) {
        return e;
    }
    uint64_t size = DeviceLength(handle);
    // A read at or past the end succeeds with zero bytes.
    if (major == IRP_MJ_READ && handle.position >= size) {
        return ERROR_SUCCESS;  // end of the device: nothing read
    }
    // A read that runs past the end is cut short. With a size of 4096, position 3584 and length
    // 1024, only 512 bytes are read.
    if (major == IRP_MJ_READ && handle.position + length > size) {
        length = static_cast<uint32_t>(size - handle.position);
    }
    uint32_t error = ERROR_SUCCESS;
    switch (handle.kind) {
        case Handle::Kind::Volume: {
            ULONG transferred = 0;
            // Volume reads and writes go to the bottom of the stack at the handle's position. The
            // count of bytes done is kept only on success.
            error = ErrorOf(KvHostReadWrite(handle.stack->bottom, major, buffer, length,
                                            handle.position, &transferred));
            *done = error == ERROR_SUCCESS ? transferred : 0;
            break;
        }
        case Handle::Kind::Disk:
            error = major == IRP_MJ_READ ? handle.disk->Read(handle.position, buffer, length)
                                         : handle.disk->Write(handle.position, buffer, length);
            *done = error == ERROR_SUCCESS ? length : 0;
            break;
        case Handle::Kind::Snapshot:
            if (handle.snapshot == nullptr) {
                // A handle whose snapshot was released answers kDeviceGone.
                return kDeviceGone;
            }
            if (major != IRP_MJ_READ) {
                // Snapshots accept no writes.
                return ERROR_WRITE_PROTECT;
            }
            error = handle.snapshot->Device()->read(handle.snapshot->Device()->context,
                                                    handle.position, buffer, length);
            *done = error == ERROR_SUCCESS ? length : 0;
            break;
        default:
            return ERROR_INVALID_HANDLE;
    }
    // The position advances by the bytes done, so the next transfer continues where this one
    // stopped.
    handle.position += *done;
    return error;
}

// IOCTL_DISK_GET_LENGTH_INFO is answered here from the snapshot's length. File-system codes go to
// the snapshot's view with no file. Every other code answers ERROR_INVALID_FUNCTION.
uint32_t SnapshotControl(Handle& handle, uint32_t code, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& output, DWORD* returned) {
    *returned = 0;
    if (handle.snapshot == nullptr) {
        return kDeviceGone;
    }
    if (code == IOCTL_DISK_GET_LENGTH_INFO) {
        // The output must hold a whole GET_LENGTH_INFORMATION. Otherwise nothing is returned.
        if (output.size() < sizeof(GET_LENGTH_INFORMATION)) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        GET_LENGTH_INFORMATION length{};
        length.Length.QuadPart = static_cast<LONGLONG>(handle.snapshot->Device()->length);
        memcpy(output.data(), &length, sizeof length);
        *returned = sizeof length;
        return ERROR_SUCCESS;
    }
    if (DEVICE_TYPE_FROM_CTL_CODE(code) != FILE_DEVICE_FILE_SYSTEM ||
        handle.snapshot->view == nullptr) {
        return ERROR_INVALID_FUNCTION;
    }
    return KvVolumeControl(handle.snapshot->view, nullptr, code,
                           input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                           output.empty() ? nullptr : output.data(),
                           static_cast<DWORD>(output.size()), returned, nullptr);
}

// A read or write of a file: on a live volume an IRP sent to the top of its

// stack for the caller's account (the minifilters see it), answered by the

uint32_t FileTransfer(Handle& handle, UCHAR major, void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    // A file with no stack (one inside a snapshot) and any zero-length transfer go straight to
    // KvFileRead or KvFileWrite. No IRP is sent for them.
    if (handle.stack == nullptr || length == 0) {
        DWORD moved = 0;
        uint32_t error = major == IRP_MJ_READ ? KvFileRead(handle.file, buffer, length, &moved)
                                              : KvFileWrite(handle.file, buffer, length, &moved);
        *done = moved;
        return error;
    }
    FileSystemRequest request;
    request.file = handle.file;
    // The file is made the current request for the duration of the call, so the file system
    // serving the IRP knows which file it is for. It is cleared right after the call.
    SetCurrentFileSystemRequest(&request);
    ULONG transferred = 0;
    NTSTATUS result = KvHostReadWrite(handle.stack->bottom, major, buffer, length, 0, &transferred);
    SetCurrentFileSystemRequest(nullptr);
    *done = transferred;
    // As with control codes, the file system's own error wins over the mapped NTSTATUS when it
    // served the request.
    return request.served ? request.error : ErrorOf(result);
}

}  // namespace kv::storage
