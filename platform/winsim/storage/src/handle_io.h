// The reads, writes and control codes of user handles: devices (disks,
// volumes through their stacks, snapshots) and files (through the volume's
// stack, or a snapshot's view), with the access each needs.
#pragma once

#include <kv/winsim_protocol.h>
#include <ntkernel/ntddk.h>

#include <vector>

#include "storage_clients.h"

namespace kv::storage {

using Handle = StorageFacility::Handle;
using Client = StorageFacility::Client;

// Largest read answered at once (the rest of the payload limit is headroom).
constexpr uint32_t kMaxTransfer = KV_WINSIM_MAX_PAYLOAD - 4096;
// ERROR_DEV_NOT_EXIST: the handle's snapshot was released.
constexpr uint32_t kDeviceGone = 55;
constexpr uint32_t kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr uint32_t kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr uint32_t kDataRights = kReadRights | kWriteRights;

// A control code that names read or write access needs it on a device handle.
bool DeviceHandleAllows(const Handle& handle, uint32_t code);
// The Windows error number of a request's status.
uint32_t ErrorOf(NTSTATUS status);
// The caller's handles inside control buffers (KvHandleResolver; context: the Client).
KvFile* ResolveFile(void* context, HANDLE handle);
KvVolume* ResolveVolume(void* context, HANDLE handle);
// The volume a path on a drive letter or inside a snapshot lies on, or null.
KvVolume* VolumeOfPath(MachineStorage& storage, const ParsedPath& path);
uint64_t DeviceLength(const Handle& handle);
// A raw read or write of a device handle at its position.
uint32_t DeviceTransfer(Handle& handle, UCHAR major, void* buffer, uint32_t length, uint32_t* done);
// The control codes a snapshot device answers.
uint32_t SnapshotControl(Handle& handle, uint32_t code, const std::vector<uint8_t>& input,
                         std::vector<uint8_t>& output, DWORD* returned);
// A read or write of a file at its pointer.
uint32_t FileTransfer(Handle& handle, UCHAR major, void* buffer, uint32_t length, uint32_t* done);

}  // namespace kv::storage
