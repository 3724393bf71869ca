// The block-device seam under the file systems and snapshots: everything a file
// system reads or writes goes through one of these, so that the machine host can
// route it down a volume's device stack. Results are Windows error numbers.
#pragma once

#include <kv/win_errors.h>
#include <kv/win_types.h>

KV_BEGIN_C

typedef struct KvBlockDevice {
    void* context;
    // Reads or writes `length` bytes at byte `offset` of the device. A request
    // that reaches past the end fails with ERROR_SECTOR_NOT_FOUND; a read-only
    // device refuses writes with ERROR_WRITE_PROTECT.
    DWORD (*read)(void* context, uint64_t offset, void* buffer, uint32_t length);
    DWORD (*write)(void* context, uint64_t offset, const void* buffer, uint32_t length);
    // Makes every completed write durable.
    DWORD (*flush)(void* context);
    uint64_t length;      // bytes
    uint32_t sectorSize;  // bytes, 512 unless the disk says otherwise
    BOOL readOnly;
} KvBlockDevice;

typedef struct KvImageDevice KvImageDevice;

// A window of a raw disk image file: the bytes [offset, offset + length) of the
// file, e.g. one partition. Writes reach the file when they complete.
KV_EXPORT DWORD KvImageDeviceOpen(const char* imagePath, uint64_t offset, uint64_t length,
                                  BOOL readOnly, KvImageDevice** device);
KV_EXPORT const KvBlockDevice* KvImageDeviceBlockDevice(const KvImageDevice* device);
KV_EXPORT void KvImageDeviceClose(KvImageDevice* device);

KV_END_C
