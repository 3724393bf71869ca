// The host side of the kernel layer: what a machine host (or a driver's unit test)
// calls to load drivers, build device stacks, send requests in the name of user
// processes, and observe the kernel (debug lines, pool, bugchecks).
//
// All of these run at PASSIVE_LEVEL on the calling thread. See README.md.
#pragma once

#include "fltkernel.h"

KV_BEGIN_C

// --- Bugcheck ---
// Called with the bugcheck line before the host ends (abort). A handler may log
// the line; it cannot stop the bugcheck.
typedef void (*KV_BUGCHECK_HANDLER)(const char* line);
KV_EXPORT void KvHostSetBugCheckHandler(KV_BUGCHECK_HANDLER handler);

// --- DbgPrint capture ---
// Every completed DbgPrint line (without its "\n") is kept in order and, when a
// sink is set, handed to it as well. KV_DBGPRINT_ECHO=1 in the environment also
// copies each line to standard error.
typedef void (*KV_DBGPRINT_SINK)(const char* line, void* context);
KV_EXPORT void KvHostSetDbgPrintSink(KV_DBGPRINT_SINK sink, void* context);
KV_EXPORT ULONG KvHostDbgLineCount(void);
// Copies line `index` into `buffer`; returns its length, or -1 when there is no such line.
KV_EXPORT int KvHostDbgLine(ULONG index, char* buffer, size_t capacity);
KV_EXPORT void KvHostDbgClear(void);

// --- Pool ---
// Bytes and blocks currently allocated with `tag`.
KV_EXPORT SIZE_T KvHostPoolBytes(ULONG tag);
KV_EXPORT SIZE_T KvHostPoolBlocks(ULONG tag);
// After `skip` more successful allocations with `tag`, fail the next `count`
// (tag 0: any tag). count 0 clears the injection.
KV_EXPORT void KvHostPoolFailAfter(ULONG tag, ULONG skip, ULONG count);
// A pool tag from its four letters as written ("QMFF").
#define KV_POOL_TAG(a, b, c, d)                                                 \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | \
     ((ULONG)(UCHAR)(d) << 24))

// --- Drivers ---
// Creates a driver object (every major function answers STATUS_INVALID_DEVICE_REQUEST)
// and runs `entry` on it. The driver object is kept even when the entry fails, so
// that the caller sees the status; release it with KvHostUnloadDriver.
KV_EXPORT NTSTATUS KvHostStartDriver(PDRIVER_INITIALIZE entry, PCWSTR name,
                                     PDRIVER_OBJECT* driverObject);
// Loads a driver module (a shared object exporting DriverEntry) and starts it.
// STATUS_OBJECT_NAME_NOT_FOUND when the module or its DriverEntry is missing.
KV_EXPORT NTSTATUS KvHostLoadDriverModule(const char* modulePath, PCWSTR name,
                                          PDRIVER_OBJECT* driverObject);
// Calls the driver's DriverUnload (if any), deletes any devices it left, releases
// the module, and frees the driver object.
KV_EXPORT void KvHostUnloadDriver(PDRIVER_OBJECT driverObject);
// Calls the driver's AddDevice for a physical device object (the bottom of a stack).
KV_EXPORT NTSTATUS KvHostAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);
// A driver object for host-owned devices (file system, volume, volsnap stand-ins):
// the caller fills MajorFunction. Free with KvHostUnloadDriver.
KV_EXPORT NTSTATUS KvHostCreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driverObject);

// --- Requests on behalf of user processes ---
// The account that requests built on this thread run for (default LocalSystem).
KV_EXPORT void KvHostSetThreadAccount(KV_REQUESTOR_ACCOUNT account, ULONG uid);
KV_EXPORT KV_REQUESTOR_ACCOUNT KvHostThreadAccount(void);

// A user-mode DeviceIoControl on a volume: a code of device type 9
// (FILE_DEVICE_FILE_SYSTEM) goes as IRP_MJ_FILE_SYSTEM_CONTROL, any other as
// IRP_MJ_DEVICE_CONTROL, to the top of the stack above `device`, run for the
// thread's account, and is waited for. Buffers follow the code's transfer method
// (METHOD_BUFFERED: one system buffer of max(in, out); the input is copied in and
// IoStatus.Information bytes, never more than outputLength, are copied out on success).
KV_EXPORT NTSTATUS KvHostDeviceIoControl(PDEVICE_OBJECT device, ULONG ioControlCode,
                                         PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer,
                                         ULONG outputLength, ULONG* bytesReturned);
// A read or write of the top of the stack above `device`, waited for.
KV_EXPORT NTSTATUS KvHostReadWrite(PDEVICE_OBJECT device, UCHAR majorFunction, PVOID buffer,
                                   ULONG length, ULONGLONG offset, ULONG* bytesTransferred);
// A request without data (IRP_MJ_SHUTDOWN, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_PNP or
// IRP_MJ_POWER with the given minor function) to the top of the stack, waited for.
KV_EXPORT NTSTATUS KvHostSendSimpleRequest(PDEVICE_OBJECT device, UCHAR majorFunction,
                                           UCHAR minorFunction);
// Sends an IRP the caller built and waits: when the driver returns STATUS_PENDING,
// waits on `event` and returns `ioStatus->Status`.
KV_EXPORT NTSTATUS KvHostCallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event,
                                     PIO_STATUS_BLOCK ioStatus);

// --- Filter Manager, host side ---
typedef struct _KV_FLT_VOLUME_INFO {
    PCWSTR Name;             // e.g. u"\\Device\\HarddiskVolume1"
    DEVICE_TYPE DeviceType;  // FILE_DEVICE_DISK_FILE_SYSTEM, ..._NETWORK_..., ..._CD_ROM_...
    FLT_FILESYSTEM_TYPE FileSystemType;  // FLT_FSTYPE_NTFS, FLT_FSTYPE_FAT, ...
} KV_FLT_VOLUME_INFO;
// Puts the Filter Manager above `fileSystemDevice` (the top of a mounted volume's
// stack) and sets up an instance of every started minifilter on the volume.
// Requests sent to `*filterManagerDevice` (or with KvHostDeviceIoControl on any
// device of the stack) pass the instances' callbacks.
KV_EXPORT NTSTATUS KvFltAttachVolume(PDEVICE_OBJECT fileSystemDevice,
                                     const KV_FLT_VOLUME_INFO* info, PFLT_VOLUME* volume,
                                     PDEVICE_OBJECT* filterManagerDevice);
// Tears the instances down (dismount) and takes the Filter Manager off the stack.
KV_EXPORT void KvFltDetachVolume(PFLT_VOLUME volume);
// Number of instances on a volume.
KV_EXPORT ULONG KvFltInstanceCount(PFLT_VOLUME volume);

// The user side of communication ports, for a caller of the given account.
// Results are HRESULTs as the Filter Manager's user-mode library gives them.
KV_EXPORT HRESULT KvHostFilterConnectCommunicationPort(PCWSTR portName, ULONG options,
                                                       const void* context, USHORT sizeOfContext,
                                                       KV_REQUESTOR_ACCOUNT account, HANDLE* port);
KV_EXPORT HRESULT KvHostFilterSendMessage(HANDLE port, PVOID inBuffer, ULONG inBufferSize,
                                          PVOID outBuffer, ULONG outBufferSize,
                                          ULONG* bytesReturned);
// Closes the client's handle: the filter's disconnect callback runs.
KV_EXPORT HRESULT KvHostFilterClosePort(HANDLE port);

// NTSTATUS to Windows error number, for the statuses the layer produces.
KV_EXPORT ULONG RtlNtStatusToDosError(NTSTATUS status);

KV_END_C
