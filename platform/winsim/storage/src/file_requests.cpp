// The file and device requests of user processes (KV_WS_FILE_*).
#include <kv/win_errors.h>
#include <kv/winsim_storage_protocol.h>
#include <ntkernel/ntddk.h>
#include <string.h>
#include <win32/wtext.h>

#include <algorithm>

#include "handle_io.h"
#include "storage_clients.h"

namespace kv::storage {

namespace wire = kv::wire;

void StorageFacility::ServeFile(Client& client, kv::winsim::ClientId id, const KvWsHeader& header,
                                const std::vector<uint8_t>& payload) {
    wire::WireReader r(payload);
    wire::WireWriter w;
    uint32_t status = ERROR_SUCCESS;
    KvHostSetThreadAccount(client.account, client.uid);
    // The pointer points into client.handles and stays valid until that entry is erased. It is
    // null for an id the client never got or has closed.
    auto handleOf = [&](uint32_t value) -> Handle* {
        auto it = client.handles.find(value);
        return it == client.handles.end() ? nullptr : &it->second;
    };

    switch (header.kind) {
        case KV_WS_FILE_OPEN: {
            uint32_t access = r.U32();
            uint32_t share = r.U32();
            uint32_t disposition = r.U32();
            uint32_t flags = r.U32();
            // ResolveHostPath follows drive letters defined at run time. A path of no known kind
            // falls to the last else of this chain and answers ERROR_PATH_NOT_FOUND.
            ParsedPath path = ResolveHostPath(storage_, r.Str());
            Handle handle;
            handle.access = access;
            BOOL existed = FALSE;
            // Drive-letter files, and snapshot paths with something after the device, open as
            // files. A bare snapshot device opens as a Snapshot handle instead.
            if (path.kind == ParsedPath::Kind::File ||
                (path.kind == ParsedPath::Kind::Snapshot && !path.rest.empty())) {
                KvVolume* volume = VolumeOfPath(storage_, path);
                if (volume == nullptr) {
                    // A drive letter whose stack exists but has no mounted file system gives
                    // ERROR_UNRECOGNIZED_VOLUME. A missing stack or missing snapshot gives
                    // ERROR_PATH_NOT_FOUND.
                    status = path.kind == ParsedPath::Kind::File && path.stack != nullptr
                                 ? ERROR_UNRECOGNIZED_VOLUME
                                 : ERROR_PATH_NOT_FOUND;
                    break;
                }
                status = KvFileOpen(volume, path.rest.c_str(), access, share, disposition, flags,
                                    &handle.file, &existed);
                handle.kind = Handle::Kind::File;
                // A file on a live volume keeps its stack, so FileTransfer sends its reads and
                // writes as IRPs. A file inside a snapshot keeps a null stack, so it uses
                // KvFileRead and KvFileWrite directly and takes the snapshot-file branch of
                // KV_WS_FILE_IOCTL.
                if (path.kind == ParsedPath::Kind::File) {
                    handle.stack = path.stack;
                } else {
                    handle.snapshot = storage_.SnapshotByPath(path.device);
                }
            } else if (path.kind == ParsedPath::Kind::Snapshot) {
                handle.kind = Handle::Kind::Snapshot;
                handle.snapshot = storage_.SnapshotByPath(path.device);
                status = handle.snapshot != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
            } else if (path.kind == ParsedPath::Kind::Device) {
                kv::machine::BlockDevice* device = nullptr;
                // The disk set picks the device. The dynamic_cast calls then tell a volume from a
                // disk.
                status = storage_.Disks().OpenDevice(path.device, &device);
                if (status == ERROR_SUCCESS) {
                    if (auto* volume = dynamic_cast<kv::machine::VolumeDevice*>(device)) {
                        handle.kind = Handle::Kind::Volume;
                        handle.stack = storage_.StackOf(volume);
                        // A volume device with no stack in this storage cannot be served and
                        // answers ERROR_FILE_NOT_FOUND.
                        status = handle.stack != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
                    } else {
                        handle.kind = Handle::Kind::Disk;
                        handle.disk = dynamic_cast<kv::machine::DiskDevice*>(device);
                        status = handle.disk != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
                    }
                }
            } else {
                status = ERROR_PATH_NOT_FOUND;
            }
            // Raw data of disks, volumes and snapshots is for LocalSystem and
            // the administrators; anyone may open them for queries.
            if (status == ERROR_SUCCESS && handle.kind != Handle::Kind::File &&
                (access & kDataRights) != 0 && !client.privileged) {
                status = ERROR_ACCESS_DENIED;
            }
            if (status == ERROR_SUCCESS) {
                // The Handle is copied into the map under a new id. The answer carries the id and
                // the existed flag, which is 0 for device and snapshot opens.
                uint32_t value = client.NewId();
                client.handles[value] = handle;
                w.U32(value);
                w.U32(existed ? 1 : 0);
            }
            break;
        }
        case KV_WS_FILE_CLOSE: {
            uint32_t value = r.U32();
            Handle* handle = handleOf(value);
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            // Only file handles hold a KvFile to close. Device and snapshot handles just drop
            // their map entry.
            if (handle->kind == Handle::Kind::File) {
                KvFileClose(handle->file);
            }
            client.handles.erase(value);
            break;
        }
        case KV_WS_FILE_READ:
        case KV_WS_FILE_READ_AT: {
            Handle* handle = handleOf(r.U32());
            const bool placed = header.kind == KV_WS_FILE_READ_AT;
            const int64_t offset = placed ? r.I64() : 0;
            // The length is capped at kMaxTransfer so the answer fits the payload limit. A larger
            // request gets a short read instead of an error.
            uint32_t length = std::min(r.U32(), kMaxTransfer);
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            if (placed) {
                // The seek of KV_WS_FILE_SEEK from the start, then the read.
                if (offset < 0) {
                    // A negative offset is rejected before any seek, so the handle's position is
                    // left unchanged.
                    status = ERROR_NEGATIVE_SEEK;
                    break;
                }
                if (handle->kind == Handle::Kind::File) {
                    uint64_t position = 0;
                    status = KvFileSeek(handle->file, offset, FILE_BEGIN, &position);
                    if (status != ERROR_SUCCESS) {
                        break;
                    }
                } else {
                    // Device handles keep their own position. DeviceTransfer reads at that
                    // position and advances it.
                    handle->position = static_cast<uint64_t>(offset);
                }
            }
            // The buffer is sized to the capped length. It is then cut to the bytes actually done,
            // or to nothing on failure, so a failed read sends no data.
            std::vector<uint8_t> data(length);
            uint32_t done = 0;
            if (handle->kind == Handle::Kind::File) {
                status = FileTransfer(*handle, IRP_MJ_READ, data.data(), length, &done);
            } else {
                status = DeviceTransfer(*handle, IRP_MJ_READ, data.data(), length, &done);
            }
            data.resize(status == ERROR_SUCCESS ? done : 0);
            w.Raw(data.data(), data.size());
            break;
        }
        case KV_WS_FILE_WRITE: {
            Handle* handle = handleOf(r.U32());
            // The whole blob is written. Its size is cast to uint32_t for the transfer.
            std::vector<uint8_t> data = r.Blob();
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            uint32_t done = 0;
            if (handle->kind == Handle::Kind::File) {
                status = FileTransfer(*handle, IRP_MJ_WRITE, data.data(),
                                      static_cast<uint32_t>(data.size()), &done);
            } else {
                status = DeviceTransfer(*handle, IRP_MJ_WRITE, data.data(),
                                        static_cast<uint32_t>(data.size()), &done);
            }
            // The count of bytes written is sent back whatever the status.
            w.U32(done);
            break;
        }
        case KV_WS_FILE_SEEK: {
            Handle* handle = handleOf(r.U32());
            int64_t distance = r.I64();
            uint32_t method = r.U32();
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            uint64_t position = 0;
            if (handle->kind == Handle::Kind::File) {
                status = KvFileSeek(handle->file, distance, method, &position);
            } else {
                // The base is 0 for FILE_BEGIN, the handle's position for FILE_CURRENT and the
                // device length for FILE_END. For example, on a 1,048,576-byte device, FILE_END
                // with distance -512 gives position 1,048,064. Methods above FILE_END are
                // rejected.
                int64_t base = method == FILE_BEGIN ? 0
                               : method == FILE_CURRENT
                                   ? static_cast<int64_t>(handle->position)
                                   : static_cast<int64_t>(DeviceLength(*handle));
                if (method > FILE_END || base + distance < 0) {
                    status = ERROR_NEGATIVE_SEEK;
                } else {
                    // A position past the end is accepted. A later read there returns success with
                    // no bytes.
                    handle->position = static_cast<uint64_t>(base + distance);
                    position = handle->position;
                }
            }
            // The position sent back is 0 when the seek failed.
            w.I64(static_cast<int64_t>(position));
            break;
        }
        case KV_WS_FILE_IOCTL: {
            Handle* handle = handleOf(r.U32());
            uint32_t code = r.U32();
            // The output buffer is capped at kMaxTransfer, like reads, and allocated at that size.
            uint32_t outLength = std::min(r.U32(), kMaxTransfer);
            std::vector<uint8_t> input = r.Blob();
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            std::vector<uint8_t> output(outLength);
            DWORD returned = 0;
            // DeviceHandleAllows checks the access bits of the code against the handle's rights,
            // but only on device handles. The FSCTL_MOVE_FILE check applies to every kind of
            // handle.
            if (!DeviceHandleAllows(*handle, code) ||
                (code == FSCTL_MOVE_FILE && !client.privileged)) {
                // Moving clusters is volume maintenance: administrators only.
                status = ERROR_ACCESS_DENIED;
            } else if (handle->kind == Handle::Kind::Disk) {
                uint32_t got = 0;
                // Disk devices answer control codes themselves, without a stack.
                status =
                    handle->disk->Control(code, input.data(), static_cast<uint32_t>(input.size()),
                                          output.data(), outLength, &got);
                returned = got;
            } else if (handle->kind == Handle::Kind::Snapshot) {
                // Snapshot devices answer only what SnapshotControl handles.
                status = SnapshotControl(*handle, code, input, output, &returned);
            } else if (handle->stack == nullptr) {
                // A file inside a snapshot: only its own file-system questions.
                status = DEVICE_TYPE_FROM_CTL_CODE(code) != FILE_DEVICE_FILE_SYSTEM
                             ? ERROR_INVALID_FUNCTION
                             : KvVolumeControl(KvFileVolume(handle->file), handle->file, code,
                                               input.empty() ? nullptr : input.data(),
                                               static_cast<DWORD>(input.size()),
                                               output.empty() ? nullptr : output.data(), outLength,
                                               &returned, nullptr);
            } else {
                // The resolver lets the file system turn handle values found in the input buffer
                // into this client's own files and volumes. The request stays current only for the
                // duration of the call. request.file is null for volume handles.
                KvHandleResolver resolver{&client, ResolveFile, ResolveVolume};
                FileSystemRequest request;
                request.file = handle->kind == Handle::Kind::File ? handle->file : nullptr;
                request.resolver = &resolver;
                SetCurrentFileSystemRequest(&request);
                ULONG got = 0;
                NTSTATUS result = KvHostDeviceIoControl(
                    handle->stack->bottom, code, input.empty() ? nullptr : input.data(),
                    static_cast<ULONG>(input.size()), output.empty() ? nullptr : output.data(),
                    outLength, &got);
                SetCurrentFileSystemRequest(nullptr);
                // If the file system served the request, its own Windows error is used. Otherwise
                // the NTSTATUS from the stack is mapped.
                status = request.served ? request.error : ErrorOf(result);
                returned = got;
            }
            // With ERROR_MORE_DATA the partial output is still returned. Any other failure returns
            // nothing.
            if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
                returned = 0;
            }
            w.U32(returned);
            // The blob is capped at the buffer size, even if a handler reports more bytes returned
            // than the buffer holds.
            w.Blob(output.data(), std::min<size_t>(returned, output.size()));
            break;
        }
        case KV_WS_FILE_FLUSH: {
            Handle* handle = handleOf(r.U32());
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
            } else if (handle->kind == Handle::Kind::File) {
                status = KvFileFlush(handle->file);
            } else if (handle->kind == Handle::Kind::Volume) {
                // The file system writes what it holds, then the flush goes down the stack.
                status = handle->stack->mounted != nullptr ? KvVolumeFlush(handle->stack->mounted)
                                                           : ERROR_SUCCESS;
                // IRP_MJ_FLUSH_BUFFERS goes down the stack only after the file system's own flush
                // succeeds. A volume with no mounted file system goes straight to the device
                // flush. Disk and snapshot handles keep ERROR_SUCCESS without doing anything.
                if (status == ERROR_SUCCESS) {
                    status = ErrorOf(
                        KvHostSendSimpleRequest(handle->stack->bottom, IRP_MJ_FLUSH_BUFFERS, 0));
                }
            }
            break;
        }
        case KV_WS_FILE_GET_SIZE: {
            Handle* handle = handleOf(r.U32());
            uint64_t size = 0;
            if (handle == nullptr) {
                status = ERROR_INVALID_HANDLE;
            } else if (handle->kind == Handle::Kind::File) {
                status = KvFileGetSize(handle->file, &size);
            } else {
                // Device sizes come from DeviceLength. A released snapshot reports 0.
                size = DeviceLength(*handle);
            }
            w.I64(static_cast<int64_t>(size));
            break;
        }
        case KV_WS_FILE_SET_END: {
            Handle* handle = handleOf(r.U32());
            // Only file handles can have their end set. Device and snapshot handles answer
            // ERROR_INVALID_FUNCTION.
            status = handle == nullptr                    ? ERROR_INVALID_HANDLE
                     : handle->kind != Handle::Kind::File ? ERROR_INVALID_FUNCTION
                                                          : KvFileSetEnd(handle->file);
            break;
        }
        case KV_WS_FILE_HANDLE_INFORMATION: {
            Handle* handle = handleOf(r.U32());
            BY_HANDLE_FILE_INFORMATION info{};
            status = handle == nullptr ? ERROR_INVALID_HANDLE
                     : handle->kind != Handle::Kind::File
                         ? ERROR_INVALID_FUNCTION
                         : KvFileGetInformation(handle->file, &info);
            // The info starts zeroed and is written whatever the status, so the answer always has
            // the same layout.
            wire::WriteFileInformation(w, info);
            break;
        }
        case KV_WS_FILE_GET_ATTRIBUTES:
        case KV_WS_FILE_SET_ATTRIBUTES:
        case KV_WS_FILE_DELETE:
        case KV_WS_FILE_CREATE_DIRECTORY:
        case KV_WS_FILE_REMOVE_DIRECTORY:
        case KV_WS_FILE_FIND_FIRST:
        case KV_WS_FILE_VOLUME_INFORMATION:
        case KV_WS_FILE_FREE_SPACE:
        case KV_WS_FILE_RENAME: {
            // These requests name a path rather than a handle. VolumeOfPath returns null for
            // device paths and bare snapshot devices, so those answer ERROR_PATH_NOT_FOUND.
            ParsedPath path = ResolveHostPath(storage_, r.Str());
            KvVolume* volume = VolumeOfPath(storage_, path);
            if (volume == nullptr) {
                status = ERROR_PATH_NOT_FOUND;
                break;
            }
            const WCHAR* name = path.rest.c_str();
            if (header.kind == KV_WS_FILE_GET_ATTRIBUTES) {
                DWORD attributes = 0;
                status = KvVolumeGetAttributes(volume, name, &attributes);
                w.U32(attributes);
            } else if (header.kind == KV_WS_FILE_SET_ATTRIBUTES) {
                // The new attribute value comes after the path in the payload.
                status = KvVolumeSetAttributes(volume, name, r.U32());
            } else if (header.kind == KV_WS_FILE_DELETE) {
                status = KvVolumeDeleteFile(volume, name);
            } else if (header.kind == KV_WS_FILE_CREATE_DIRECTORY) {
                status = KvVolumeCreateDirectory(volume, name);
            } else if (header.kind == KV_WS_FILE_REMOVE_DIRECTORY) {
                status = KvVolumeRemoveDirectory(volume, name);
            } else if (header.kind == KV_WS_FILE_FIND_FIRST) {
                WIN32_FIND_DATAW data{};
                KvFind* find = nullptr;
                status = KvFindFirst(volume, name, &data, &find);
                if (status == ERROR_SUCCESS) {
                    // Find handles live in client.finds, apart from file handles, but take their
                    // ids from the same NewId.
                    uint32_t value = client.NewId();
                    client.finds[value] = find;
                    w.U32(value);
                    wire::WriteFindData(w, data);
                }
            } else if (header.kind == KV_WS_FILE_VOLUME_INFORMATION) {
                KvVolumeInformation info{};
                status = KvVolumeGetInformation(volume, &info);
                // The volume information is written whatever the status, each string preceded by
                // its length.
                w.Str(info.label, KvWcsLen(info.label));
                w.U32(info.serialNumber);
                w.U32(info.maxComponentLength);
                w.U32(info.fileSystemFlags);
                w.Str(info.fileSystemName, KvWcsLen(info.fileSystemName));
            } else if (header.kind == KV_WS_FILE_FREE_SPACE) {
                KvVolumeSpace space{};
                status = KvVolumeGetSpace(volume, &space);
                w.U32(space.bytesPerSector);
                w.U32(space.sectorsPerCluster);
                w.U64(space.totalClusters);
                w.U64(space.freeClusters);
            } else {
                // The target path is read after the source path, and the flags after that. A
                // target on another volume, or on no volume at all, answers ERROR_NOT_SAME_DEVICE.
                ParsedPath to = ResolveHostPath(storage_, r.Str());
                uint32_t flags = r.U32();
                if (VolumeOfPath(storage_, to) != volume) {
                    status = ERROR_NOT_SAME_DEVICE;
                } else {
                    status = KvVolumeRename(volume, name, to.rest.c_str(), flags);
                }
            }
            break;
        }
        case KV_WS_FILE_FIND_NEXT: {
            auto it = client.finds.find(r.U32());
            if (it == client.finds.end()) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            WIN32_FIND_DATAW data{};
            status = KvFindNext(it->second, &data);
            // The find data is written even when KvFindNext fails, so the answer layout stays
            // fixed.
            wire::WriteFindData(w, data);
            break;
        }
        case KV_WS_FILE_FIND_CLOSE: {
            auto it = client.finds.find(r.U32());
            if (it == client.finds.end()) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            // The find is closed before its entry is erased, so the id cannot be used afterwards.
            KvFindClose(it->second);
            client.finds.erase(it);
            break;
        }
        default:
            // An unknown request kind answers ERROR_INVALID_FUNCTION.
            status = ERROR_INVALID_FUNCTION;
            break;
    }
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    // Reading past the end of the payload anywhere in the case turns the status into
    // ERROR_INVALID_PARAMETER, even if the case has already acted.
    if (r.Failed()) {
        status = ERROR_INVALID_PARAMETER;
    }
    // The status and whatever the case wrote are sent back to the client together.
    Answer(id, header, status, std::move(w.Bytes()));
}

}  // namespace kv::storage
