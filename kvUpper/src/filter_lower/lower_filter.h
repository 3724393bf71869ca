// kvLower: the lower volume filter that records which 64 KB blocks of a volume
// were written, in a bit map held in non-paged memory (the change map).
#pragma once

#include <kv/filter_ioctl.h>
#include <ntkernel/ntddk.h>

// Pool tag of every allocation of the driver ("QMFF" as pool tools show it).
#define KV_LOWER_POOL_TAG 0x46464D51u

// The per-volume record: the device extension of each filter device.
typedef struct FilterDeviceExtension {
    PDEVICE_OBJECT DeviceObject;  // the filter's own device
    PDEVICE_OBJECT LowerDevice;   // where every request that is passed on goes
    ULONG VolumeNumber;           // 0-26 once set by MAPSET; 27 until then
    ULONG Watch;                  // 1 = split at the next flush-and-hold
    ULONG Generation;             // split counter
    ULONGLONG VolLen;             // volume length in bytes, learned with the map
    ULONGLONG BlockCount;         // 64 KB blocks: VolLen / 65,536 rounded up
    ULONG MapUlongCnt;            // 32-bit words in one map
    ULONG MapByteCnt;             // bytes in one map
    KSPIN_LOCK MapLock;           // guards LiveMap bits and the map's installation
    PUCHAR SaveBuffer;            // MapByteCnt + 512: the map file image
    PULONG SnapshotMap;           // the map frozen at the last split
    PULONG LiveMap;               // the map writes mark; null until the map is made
    ULONGLONG MapFileOffset;      // first byte of diskmap.cib on the volume; 0 = not set
    ULONG MapStatus;              // outcome of the last map read
    PUCHAR TransferBuffer;        // 65,536 bytes for every map-file read and write
    KMUTEX SaveMutex;             // held across a map save or read
    PVOID MapMemory;              // the block holding the three maps
} FilterDeviceExtension;

#define MAP_TRAILER_SIZE 512u
#define MAP_FILE_CHUNK 65536u

KV_BEGIN_C

KV_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

KV_END_C

NTSTATUS LowerAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);
NTSTATUS DispatchPassThrough(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);

// Sets the bits of the 64 KB blocks that [start, start + length) touches.
void MarkBlocks(FilterDeviceExtension* ext, ULONGLONG start, ULONG length);
// Makes the map on the first disk query; later calls return at once.
NTSTATUS GetLength(FilterDeviceExtension* ext);
// Releases the map memory (the device is going away).
void FreeMapMemory(FilterDeviceExtension* ext);

NTSTATUS SnapForward(FilterDeviceExtension* ext);
NTSTATUS SnapRollback(FilterDeviceExtension* ext);
NTSTATUS SaveMap(FilterDeviceExtension* ext, ULONG cleanFlag);
NTSTATUS ReadMap(FilterDeviceExtension* ext);

// Reads below the filter. A lenient read retries a failed range in 4,096-byte
// pieces and succeeds when any piece was read; a strict read fails as the request does.
NTSTATUS ReadDev(FilterDeviceExtension* ext, PUCHAR buffer, ULONGLONG offset, ULONG length,
                 BOOLEAN lenient);
NTSTATUS WriteDev(FilterDeviceExtension* ext, ULONGLONG offset, const UCHAR* data, ULONG length);

NTSTATUS SendDeviceIoctl(PDEVICE_OBJECT device, ULONG code, PVOID output, ULONG outputLength);
NTSTATUS SyncBlockIo(PDEVICE_OBJECT device, UCHAR majorFunction, ULONGLONG offset, PVOID buffer,
                     ULONG length);
