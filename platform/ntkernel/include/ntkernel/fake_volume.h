// An in-memory volume device for drivers' unit tests: the bottom of a device
// stack, holding `bytes` of data. It answers IOCTL_DISK_GET_LENGTH_INFO,
// IOCTL_DISK_GET_PARTITION_INFO and IOCTL_DISK_GET_PARTITION_INFO_EX, reads and
// writes (DO_DIRECT_IO), and completes every other request with success and no
// data. Failures and asynchronous completion can be injected.
#pragma once

#include "nthost.h"

KV_BEGIN_C

KV_EXPORT NTSTATUS KvFakeVolumeCreate(ULONGLONG bytes, PDEVICE_OBJECT* device);
// Deletes the device (and its driver object). Detach every filter first.
KV_EXPORT void KvFakeVolumeDelete(PDEVICE_OBJECT device);
// The volume's bytes, for checking and for preparing content.
KV_EXPORT UCHAR* KvFakeVolumeData(PDEVICE_OBJECT device);
KV_EXPORT ULONGLONG KvFakeVolumeSize(PDEVICE_OBJECT device);
// Control code `code` completes with `status` from now on (STATUS_SUCCESS: answer normally).
KV_EXPORT void KvFakeVolumeSetIoctlStatus(PDEVICE_OBJECT device, ULONG code, NTSTATUS status);
// Reads (IRP_MJ_READ) or writes (IRP_MJ_WRITE) touching [offset, offset + length)
// fail with `status`. length 0 clears every failing range of that kind.
KV_EXPORT void KvFakeVolumeFailRange(PDEVICE_OBJECT device, UCHAR majorFunction, ULONGLONG offset,
                                     ULONGLONG length, NTSTATUS status);
// The length the disk queries report, when it should differ from the bytes held
// (a very large volume whose far end is never touched). 0: the real size.
KV_EXPORT void KvFakeVolumeSetReportedLength(PDEVICE_OBJECT device, ULONGLONG bytes);
// When set, every request is answered STATUS_PENDING and completed on another thread.
KV_EXPORT void KvFakeVolumeSetAsync(PDEVICE_OBJECT device, BOOLEAN async);
// How many requests of a kind reached the volume: a control code, or (code 0)
// reads and writes by major function.
KV_EXPORT ULONG KvFakeVolumeIoctlCount(PDEVICE_OBJECT device, ULONG code);
KV_EXPORT ULONG KvFakeVolumeRequestCount(PDEVICE_OBJECT device, UCHAR majorFunction);

KV_END_C
