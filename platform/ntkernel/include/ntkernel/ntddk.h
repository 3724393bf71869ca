// The kernel-mode interface that WDM drivers of the system are written against:
// driver and device objects, IRPs with stack locations, the I/O manager's calls,
// IRQL, spin locks, dispatcher objects, pool and DbgPrint.
//
// Behaviour follows the Windows I/O manager where a driver can observe it: IRP
// stack locations are consumed top down, completion routines run bottom up,
// METHOD_BUFFERED requests get one system buffer, and IRQL is tracked per thread.
// Misuse that would stop a Windows machine (waiting at DISPATCH_LEVEL, taking a
// spin lock twice, completing an IRP twice, ...) stops the host with a "bugcheck"
// line on standard error.
#pragma once

#include <kv/win_errors.h>
#include <kv/win_types.h>
#include <win32/ioctl.h>  // control codes and disk records, shared with user mode

KV_BEGIN_C

typedef int16_t CSHORT;
typedef char CCHAR;
typedef WCHAR* PWCH;
typedef const WCHAR* PCWSTR;
typedef ULONG* PULONG;
typedef UCHAR* PUCHAR;
typedef char* PCHAR;
typedef const char* PCSTR;
typedef LONGLONG* PLONGLONG;
typedef NTSTATUS* PNTSTATUS;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef void* PSECURITY_DESCRIPTOR;

// Device types of the kernel's devices (user mode's are in win32/ioctl.h).
#ifndef FILE_DEVICE_CD_ROM
#define FILE_DEVICE_CD_ROM 0x00000002u
#endif
#ifndef FILE_DEVICE_CD_ROM_FILE_SYSTEM
// Each guard defines a code only when win32/ioctl.h has not, so both headers can be included
// together.
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003u
#endif
#ifndef FILE_DEVICE_DISK_FILE_SYSTEM
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008u
#endif
#ifndef FILE_DEVICE_NETWORK_FILE_SYSTEM
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014u
#endif
#ifndef FILE_DEVICE_VOLUME
#define FILE_DEVICE_VOLUME 0x00000056u
#endif
// Disk queries that reach a volume stack besides those user mode sends.
#ifndef IOCTL_DISK_GET_MEDIA_TYPES
#define IOCTL_DISK_GET_MEDIA_TYPES 0x00070C00u
#endif
#ifndef IOCTL_STORAGE_GET_MEDIA_TYPES
#define IOCTL_STORAGE_GET_MEDIA_TYPES 0x002D0C00u
#endif

#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_CONNECTION_REFUSED ((NTSTATUS)0xC0000236L)
#define STATUS_PORT_CONNECTION_REFUSED ((NTSTATUS)0xC0000041L)
#define STATUS_INVALID_USER_BUFFER ((NTSTATUS)0xC00000E8L)
#define STATUS_BUFFER_OVERFLOW_WARNING STATUS_BUFFER_OVERFLOW
// The top two status bits are 3 only for errors: 0xC0000016 >> 30 is 3, while a warning starting
// with 0x8 gives 2 and success gives 0.
#define NT_ERROR(status) ((ULONG)(status) >> 30 == 3)

typedef struct _UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    // Capacity of Buffer, in bytes like Length: three WCHARs make a Length of 6.
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

KV_EXPORT void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// --- IRQL ---
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
// Levels rise with the number; waiting is only allowed below DISPATCH_LEVEL, and spin locks run at
// it.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

KV_EXPORT KIRQL KeGetCurrentIrql(void);
KV_EXPORT KIRQL KfRaiseIrql(KIRQL newIrql);
KV_EXPORT void KeLowerIrql(KIRQL newIrql);
// Stores the level from before the raise into *oldIrql, for a later KeLowerIrql.
#define KeRaiseIrql(newIrql, oldIrql) (*(oldIrql) = KfRaiseIrql(newIrql))
#define KeRaiseIrqlToDpcLevel() KfRaiseIrql(DISPATCH_LEVEL)

// Stops the machine. Never returns.
KV_EXPORT __attribute__((noreturn)) void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2,
                                                      ULONG_PTR p3, ULONG_PTR p4);
// Codes for KeBugCheckEx's first argument.
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1
#define ATTEMPTED_SWITCH_FROM_DPC 0x000000B8

// Code that may touch pageable memory states it with PAGED_CODE().
KV_EXPORT void KvAssertPageableAccess(const char* where);
// Passes the calling function's name so a report can say where the pageable access happened.
#define PAGED_CODE() KvAssertPageableAccess(__func__)

// --- Spin locks ---
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
KV_EXPORT void KeInitializeSpinLock(PKSPIN_LOCK lock);
// KeAcquireSpinLockRaiseToDpc returns the level from before the raise, which KeReleaseSpinLock
// takes back as newIrql; the AtDpcLevel pair neither raises nor lowers, so its caller must already
// be at DISPATCH_LEVEL.
KV_EXPORT KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
KV_EXPORT void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
KV_EXPORT void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
KV_EXPORT void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
// The same acquire in macro form: the old level goes to *oldIrql.
#define KeAcquireSpinLock(lock, oldIrql) (*(oldIrql) = KeAcquireSpinLockRaiseToDpc(lock))

// --- Dispatcher objects: events and mutexes ---
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef CCHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1
typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // 0 notification event, 1 synchronization event, 2 mutex
    UCHAR Reserved[3];
    LONG SignalState;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;  // SignalState 1 when free, <= 0 when owned
    // The thread holding the mutex while SignalState is 0 or below.
    void* OwnerThread;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// state is the event's initial signalled state.
KV_EXPORT void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
KV_EXPORT LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
KV_EXPORT void KeClearEvent(PRKEVENT event);
KV_EXPORT LONG KeResetEvent(PRKEVENT event);
KV_EXPORT LONG KeReadStateEvent(PRKEVENT event);
KV_EXPORT void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
KV_EXPORT LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
KV_EXPORT LONG KeReadStateMutex(PRKMUTEX mutex);
// Timeout: null waits without limit; negative is relative in 100 ns units; 0 polls.
KV_EXPORT NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                         BOOLEAN alertable, PLARGE_INTEGER timeout);

// --- Pool ---
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;
typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority = 0,
    NormalPoolPriority = 16,
    HighPoolPriority = 32,
} EX_POOL_PRIORITY;

// tag is a four-byte label kept with the block; ExFreePoolWithTag is given the same tag back.
KV_EXPORT PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
KV_EXPORT PVOID ExAllocatePoolWithTagPriority(POOL_TYPE type, SIZE_T bytes, ULONG tag,
                                              EX_POOL_PRIORITY priority);
KV_EXPORT void ExFreePoolWithTag(PVOID block, ULONG tag);
KV_EXPORT void ExFreePool(PVOID block);

#define RtlZeroMemory(destination, length) __builtin_memset((destination), 0, (length))
#define RtlFillMemory(destination, length, fill) __builtin_memset((destination), (fill), (length))
// Compiler builtins: RtlCopyMemory is memcpy and needs ranges that do not overlap, while
// RtlMoveMemory is memmove and allows overlap.
#define RtlCopyMemory(destination, source, length) \
    __builtin_memcpy((destination), (source), (length))
#define RtlMoveMemory(destination, source, length) \
    __builtin_memmove((destination), (source), (length))

// --- Debug output ---
// Formats like the system's narrow formatter (%I64u, %s, %S ...) and hands each
// completed line to the host's capture.
KV_EXPORT ULONG DbgPrint(PCSTR format, ...);

// --- Objects of the I/O manager ---
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        // Status and Pointer share storage, so setting one overwrites the other.
        PVOID Pointer;
    };
    // Information carries the number of bytes transferred for reads, writes and control requests.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

KV_EXPORT PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                             BOOLEAN chargeQuota, struct _IRP* irp);
KV_EXPORT void IoFreeMdl(PMDL mdl);
KV_EXPORT void MmBuildMdlForNonPagedPool(PMDL mdl);
KV_EXPORT PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
// StartVa plus ByteOffset: a start of 0x1000 with an offset of 0x20 gives 0x1020.
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    UNICODE_STRING FileName;
} FILE_OBJECT, *PFILE_OBJECT;

// The account a request runs for. Requests built in the kernel run as LocalSystem;
// the host sets the account of each request it builds from a user process.
typedef enum _KV_REQUESTOR_ACCOUNT {
    KvRequestorLocalSystem = 0,
    KvRequestorAdministrator = 1,
    KvRequestorUser = 2,
} KV_REQUESTOR_ACCOUNT;

// Returning STATUS_MORE_PROCESSING_REQUIRED from a completion routine stops completion from going
// further up, so the driver keeps the IRP.
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT* deviceObject, struct _IRP* irp,
                                           PVOID context);

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// Equal to the last code, so DRIVER_OBJECT.MajorFunction has 0x1b + 1 = 28 slots, one per code
// from 0x00 to 0x1b.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_SURPRISE_REMOVAL 0x17
// Minor codes are read together with the major: REMOVE_DEVICE under IRP_MJ_PNP and SET_POWER under
// IRP_MJ_POWER are both 0x02.
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Stack-location control bits.
#define SL_PENDING_RETURNED 0x01
// SL_PENDING_RETURNED is set by IoMarkIrpPending; the three INVOKE bits decide on which outcomes a
// location's completion routine runs.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// One per driver in the stack; a driver reads its own through IoGetCurrentIrpStackLocation and
// fills the next for the driver below.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // Which member applies depends on MajorFunction; Read and Write share one layout.
    union {
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            PVOID Type3InputBuffer;
        } FileSystemControl;
        struct {
            ULONG SystemContext;
            ULONG Type;  // 0 system power, 1 device power
            ULONG State;
            ULONG ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    struct _DEVICE_OBJECT* DeviceObject;
    struct _FILE_OBJECT* FileObject;
    // Set by the driver above through IoSetCompletionRoutine, which writes into the next location,
    // and run when the driver below completes the request.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        // SystemBuffer is the single system buffer a METHOD_BUFFERED request gets; it shares
        // storage with MasterIrp.
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    // StackCount is the number of stack locations; CurrentLocation moves in step with
    // CurrentStackLocation in the inline helpers below.
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    // Who asked for the request (see KvIrpRequestorIsPrivileged).
    KV_REQUESTOR_ACCOUNT RequestorAccount;
    ULONG RequestorUid;
    struct {
        struct {
            // Points at the current driver's location; the next driver's is the one just below it
            // in memory.
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
} IRP, *PIRP;

// IRP flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040

typedef struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    // The device this one is attached on top of.
    struct _DEVICE_OBJECT* AttachedTo;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    // Points to the device attached above this one, so the top of a stack can be found by
    // following it upward.
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    // Driver-owned memory of the size given to IoCreateDevice.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // How many stack locations an IRP sent to this device needs.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    USHORT SectorSize;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

// Device flags.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
// Direct I/O devices get their buffers as an MDL in MdlAddress; buffered devices use
// AssociatedIrp.SystemBuffer.
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
// Device characteristics.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_DEVICE_SECURE_OPEN 0x00000100

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* driverObject,
                                       PDEVICE_OBJECT physicalDeviceObject);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* driverObject);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* driverObject,
                                       PUNICODE_STRING registryPath);

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by IRP_MJ_ code; a request is dispatched through the slot of its major function.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// --- I/O manager calls ---
KV_EXPORT NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                                  PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                                  ULONG deviceCharacteristics, BOOLEAN exclusive,
                                  PDEVICE_OBJECT* deviceObject);
KV_EXPORT void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Attaches sourceDevice on top of targetDevice's stack and returns the device it was attached to.
KV_EXPORT PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice,
                                                     PDEVICE_OBJECT targetDevice);
KV_EXPORT void IoDetachDevice(PDEVICE_OBJECT targetDevice);
KV_EXPORT PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject);

KV_EXPORT PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
KV_EXPORT void IoFreeIrp(PIRP irp);
KV_EXPORT NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
KV_EXPORT void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
#define IoCallDriver(deviceObject, irp) IofCallDriver((deviceObject), (irp))
#define IoCompleteRequest(irp, boost) IofCompleteRequest((irp), (boost))

// event is signalled and ioStatusBlock filled when the built request completes, which lets the
// caller wait for it.
KV_EXPORT PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                             PVOID inputBuffer, ULONG inputBufferLength,
                                             PVOID outputBuffer, ULONG outputBufferLength,
                                             BOOLEAN internalDeviceIoControl, PKEVENT event,
                                             PIO_STATUS_BLOCK ioStatusBlock);
KV_EXPORT PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject,
                                            PVOID buffer, ULONG length,
                                            PLARGE_INTEGER startingOffset, PKEVENT event,
                                            PIO_STATUS_BLOCK ioStatusBlock);

static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    // One location below the current in memory: with CurrentStackLocation at s, the next driver's
    // location is s - 1.
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
static inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    // Moves up one location, so IoGetNextIrpStackLocation returns this driver's own location and
    // the driver below sees the same parameters.
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
static inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
static inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Copies every field before CompletionRoutine (codes, flags, parameters, device and file
    // object) but not the completion routine or its context.
    __builtin_memcpy(next, current, __builtin_offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Clears Control so the pending and invoke bits of this location are not inherited by the
    // next.
    next->Control = 0;
}
static inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                          BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                          BOOLEAN invokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Control is cleared first, so only the bits asked for now are set; with all three FALSE the
    // routine is stored but no bit asks for it.
    next->Control = 0;
    if (invokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
static inline void IoMarkIrpPending(PIRP irp) {
    // Marks the current location, not the next, with SL_PENDING_RETURNED.
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

// Whether the account the request runs for is LocalSystem or an administrator.
KV_EXPORT BOOLEAN KvIrpRequestorIsPrivileged(PIRP irp);

// --- Power manager ---
KV_EXPORT void PoStartNextPowerIrp(PIRP irp);
KV_EXPORT NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);

KV_END_C
