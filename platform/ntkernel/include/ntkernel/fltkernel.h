// The Filter Manager, kernel side: minifilter registration, instances per volume,
// pre- and post-operation callbacks, and communication ports.
//
// The Filter Manager sits in each volume's stack directly above the file system
// (see KvFltAttachVolume in nthost.h). Every request sent to the top of the stack
// passes the pre-operation callbacks of the instances on that volume, goes down
// the stack, and passes the post-operation callbacks on completion.
#pragma once

#include "ntddk.h"

KV_BEGIN_C

typedef struct _FLT_FILTER* PFLT_FILTER;
// Declared without a body in this header, so callers can only hold these handles and pass them
// back to the Flt calls.
typedef struct _FLT_VOLUME* PFLT_VOLUME;
typedef struct _FLT_INSTANCE* PFLT_INSTANCE;
typedef struct _FLT_PORT* PFLT_PORT;
typedef PVOID PFLT_CONTEXT;

// Filter-Manager operation codes besides the IRP major functions.
#define IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION ((UCHAR)-1)
#define IRP_MJ_RELEASE_FOR_SECTION_SYNCHRONIZATION ((UCHAR)-2)
#define IRP_MJ_ACQUIRE_FOR_MOD_WRITE ((UCHAR)-3)
#define IRP_MJ_RELEASE_FOR_MOD_WRITE ((UCHAR)-4)
#define IRP_MJ_ACQUIRE_FOR_CC_FLUSH ((UCHAR)-5)
#define IRP_MJ_RELEASE_FOR_CC_FLUSH ((UCHAR)-6)
#define IRP_MJ_QUERY_OPEN ((UCHAR)-7)
#define IRP_MJ_FAST_IO_CHECK_IF_POSSIBLE ((UCHAR)-13)
#define IRP_MJ_NETWORK_QUERY_OPEN ((UCHAR)-14)
#define IRP_MJ_MDL_READ ((UCHAR)-15)
#define IRP_MJ_MDL_READ_COMPLETE ((UCHAR)-16)
#define IRP_MJ_PREPARE_MDL_WRITE ((UCHAR)-17)
#define IRP_MJ_MDL_WRITE_COMPLETE ((UCHAR)-18)
#define IRP_MJ_VOLUME_MOUNT ((UCHAR)-19)
#define IRP_MJ_VOLUME_DISMOUNT ((UCHAR)-20)
// Ends an OperationRegistration list; being no IRP major code, it lets the list hold
// IRP_MJ_CREATE, whose code is 0.
#define IRP_MJ_OPERATION_END ((UCHAR)0x80)

#define FLT_REGISTRATION_VERSION_0200 0x0200
#define FLT_REGISTRATION_VERSION_0203 0x0203
// The version a registration built against this header puts in FLT_REGISTRATION.Version.
#define FLT_REGISTRATION_VERSION FLT_REGISTRATION_VERSION_0203
#define FLT_PORT_ALL_ACCESS 0x001F0001
#define FLT_PORT_CONNECT 0x0001

// The file-system kind passed to an instance-setup callback.
typedef enum _FLT_FILESYSTEM_TYPE {
    FLT_FSTYPE_UNKNOWN = 0,
    FLT_FSTYPE_RAW = 1,
    FLT_FSTYPE_NTFS = 2,
    FLT_FSTYPE_FAT = 3,
    FLT_FSTYPE_CDFS = 4,
    FLT_FSTYPE_UDFS = 5,
    FLT_FSTYPE_LANMAN = 6,
    FLT_FSTYPE_EXFAT = 18,
} FLT_FILESYSTEM_TYPE;

// Returned by a pre-operation callback to say whether the request goes on down the stack, with or
// without its post-operation callback, is held, or is completed there.
typedef enum _FLT_PREOP_CALLBACK_STATUS {
    FLT_PREOP_SUCCESS_WITH_CALLBACK = 0,
    FLT_PREOP_SUCCESS_NO_CALLBACK = 1,
    FLT_PREOP_PENDING = 2,
    FLT_PREOP_DISALLOW_FASTIO = 3,
    FLT_PREOP_COMPLETE = 4,
    FLT_PREOP_SYNCHRONIZE = 5,
} FLT_PREOP_CALLBACK_STATUS;

typedef enum _FLT_POSTOP_CALLBACK_STATUS {
    FLT_POSTOP_FINISHED_PROCESSING = 0,
    FLT_POSTOP_MORE_PROCESSING_REQUIRED = 1,
} FLT_POSTOP_CALLBACK_STATUS;

typedef ULONG FLT_INSTANCE_SETUP_FLAGS;
typedef ULONG FLT_INSTANCE_QUERY_TEARDOWN_FLAGS;
typedef ULONG FLT_INSTANCE_TEARDOWN_FLAGS;
typedef ULONG FLT_FILTER_UNLOAD_FLAGS;
typedef ULONG FLT_POST_OPERATION_FLAGS;
typedef ULONG FLT_REGISTRATION_FLAGS;
typedef ULONG FLT_OPERATION_REGISTRATION_FLAGS;
// Bits for the flags arguments of the setup, teardown and post-operation callbacks declared below.
#define FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT 0x00000001
#define FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD 0x00000002
#define FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT 0x00000008
#define FLTFL_POST_OPERATION_DRAINING 0x00000001

// One view per kind of operation, chosen by the parameter block's MajorFunction: Read, Write, the
// two control-code views, and Others for anything else.
typedef union _FLT_PARAMETERS {
    struct {
        ULONG Length;
        ULONG Key;
        // Read and Write share one layout, so Length and ByteOffset sit at the same place in both.
        LARGE_INTEGER ByteOffset;
        PVOID ReadBuffer;
        PMDL MdlAddress;
    } Read;
    struct {
        ULONG Length;
        ULONG Key;
        LARGE_INTEGER ByteOffset;
        PVOID WriteBuffer;
        PMDL MdlAddress;
    } Write;
    // Common and Buffered begin with the same three fields, so the control code reads the same
    // through either; only Buffered names the SystemBuffer.
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
        } Common;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID SystemBuffer;
        } Buffered;
    } DeviceIoControl;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
        } Common;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            PVOID SystemBuffer;
        } Buffered;
    } FileSystemControl;
    struct {
        PVOID Argument1;
        PVOID Argument2;
        PVOID Argument3;
        PVOID Argument4;
        PVOID Argument5;
    } Others;
} FLT_PARAMETERS, *PFLT_PARAMETERS;

// The request's codes and parameters, reached from FLT_CALLBACK_DATA through Iopb.
typedef struct _FLT_IO_PARAMETER_BLOCK {
    ULONG IrpFlags;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR OperationFlags;
    UCHAR Reserved;
    PFILE_OBJECT TargetFileObject;
    PFLT_INSTANCE TargetInstance;
    FLT_PARAMETERS Parameters;
} FLT_IO_PARAMETER_BLOCK, *PFLT_IO_PARAMETER_BLOCK;

typedef ULONG FLT_CALLBACK_DATA_FLAGS;
#define FLTFL_CALLBACK_DATA_IRP_OPERATION 0x00000001

// What every pre- and post-operation callback receives; IoStatus holds the request's status and
// Information.
typedef struct _FLT_CALLBACK_DATA {
    FLT_CALLBACK_DATA_FLAGS Flags;
    PVOID Thread;
    PFLT_IO_PARAMETER_BLOCK Iopb;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
} FLT_CALLBACK_DATA, *PFLT_CALLBACK_DATA;

// The filter, volume, instance and file object a callback runs for.
typedef struct _FLT_RELATED_OBJECTS {
    USHORT Size;
    USHORT TransactionContext;
    PFLT_FILTER Filter;
    PFLT_VOLUME Volume;
    PFLT_INSTANCE Instance;
    PFILE_OBJECT FileObject;
    PVOID Transaction;
} FLT_RELATED_OBJECTS, *PFLT_RELATED_OBJECTS;
typedef const FLT_RELATED_OBJECTS* PCFLT_RELATED_OBJECTS;

// completionContext is an out value the pre-operation callback may set; the post-operation
// callback receives it as its completionContext.
typedef FLT_PREOP_CALLBACK_STATUS (*PFLT_PRE_OPERATION_CALLBACK)(PFLT_CALLBACK_DATA data,
                                                                 PCFLT_RELATED_OBJECTS objects,
                                                                 PVOID* completionContext);
typedef FLT_POSTOP_CALLBACK_STATUS (*PFLT_POST_OPERATION_CALLBACK)(PFLT_CALLBACK_DATA data,
                                                                   PCFLT_RELATED_OBJECTS objects,
                                                                   PVOID completionContext,
                                                                   FLT_POST_OPERATION_FLAGS flags);
typedef NTSTATUS (*PFLT_FILTER_UNLOAD_CALLBACK)(FLT_FILTER_UNLOAD_FLAGS flags);
typedef NTSTATUS (*PFLT_INSTANCE_SETUP_CALLBACK)(PCFLT_RELATED_OBJECTS objects,
                                                 FLT_INSTANCE_SETUP_FLAGS flags,
                                                 DEVICE_TYPE volumeDeviceType,
                                                 FLT_FILESYSTEM_TYPE volumeFilesystemType);
typedef NTSTATUS (*PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK)(PCFLT_RELATED_OBJECTS objects,
                                                          FLT_INSTANCE_QUERY_TEARDOWN_FLAGS flags);
typedef void (*PFLT_INSTANCE_TEARDOWN_CALLBACK)(PCFLT_RELATED_OBJECTS objects,
                                                FLT_INSTANCE_TEARDOWN_FLAGS reason);

// One entry per operation a minifilter watches: its code and the callbacks to run for it.
typedef struct _FLT_OPERATION_REGISTRATION {
    UCHAR MajorFunction;
    FLT_OPERATION_REGISTRATION_FLAGS Flags;
    PFLT_PRE_OPERATION_CALLBACK PreOperation;
    PFLT_POST_OPERATION_CALLBACK PostOperation;
    PVOID Reserved1;
} FLT_OPERATION_REGISTRATION, *PFLT_OPERATION_REGISTRATION;

typedef struct _FLT_CONTEXT_REGISTRATION FLT_CONTEXT_REGISTRATION;

// Handed to FltRegisterFilter with Version set from FLT_REGISTRATION_VERSION; the callbacks cover
// each instance's setup and teardown and the filter's unload.
typedef struct _FLT_REGISTRATION {
    USHORT Size;
    USHORT Version;
    FLT_REGISTRATION_FLAGS Flags;
    const FLT_CONTEXT_REGISTRATION* ContextRegistration;
    const FLT_OPERATION_REGISTRATION* OperationRegistration;  // ends with IRP_MJ_OPERATION_END
    PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback;
    PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback;
    PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback;
    PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback;
    PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback;
    PVOID GenerateFileNameCallback;
    PVOID NormalizeNameComponentCallback;
    PVOID NormalizeContextCleanupCallback;
} FLT_REGISTRATION, *PFLT_REGISTRATION;

// A filter is registered, then started with FltStartFiltering before its callbacks see requests,
// and unregistered at unload.
KV_EXPORT NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration,
                                     PFLT_FILTER* retFilter);
KV_EXPORT NTSTATUS FltStartFiltering(PFLT_FILTER filter);
KV_EXPORT void FltUnregisterFilter(PFLT_FILTER filter);

// Whether the account the operation runs for is LocalSystem or an administrator.
KV_EXPORT BOOLEAN KvFltRequestorIsPrivileged(PFLT_CALLBACK_DATA data);

// --- Communication ports ---
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200
// Fills all six fields, with Length from sizeof and no quality of service; the do/while(0) lets
// the macro stand as one statement after an if.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// The connect notify gets the client's port and the context it sent; what it stores in
// connectionPortCookie is later handed to the disconnect and message notifies.
typedef NTSTATUS (*PFLT_CONNECT_NOTIFY)(PFLT_PORT clientPort, PVOID serverPortCookie,
                                        PVOID connectionContext, ULONG sizeOfContext,
                                        PVOID* connectionPortCookie);
typedef void (*PFLT_DISCONNECT_NOTIFY)(PVOID connectionCookie);
// The message notify answers one FilterSendMessage: it writes into outputBuffer and reports the
// bytes written through returnOutputBufferLength.
typedef NTSTATUS (*PFLT_MESSAGE_NOTIFY)(PVOID portCookie, PVOID inputBuffer,
                                        ULONG inputBufferLength, PVOID outputBuffer,
                                        ULONG outputBufferLength, PULONG returnOutputBufferLength);

// The default descriptor admits LocalSystem and administrators only.
KV_EXPORT NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* securityDescriptor,
                                                     ACCESS_MASK desiredAccess);
KV_EXPORT void FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor);
// serverPortCookie is handed back to the connect notify; maxConnections limits how many clients
// can be connected at once.
KV_EXPORT NTSTATUS FltCreateCommunicationPort(PFLT_FILTER filter, PFLT_PORT* serverPort,
                                              POBJECT_ATTRIBUTES objectAttributes,
                                              PVOID serverPortCookie,
                                              PFLT_CONNECT_NOTIFY connectNotifyCallback,
                                              PFLT_DISCONNECT_NOTIFY disconnectNotifyCallback,
                                              PFLT_MESSAGE_NOTIFY messageNotifyCallback,
                                              LONG maxConnections);
KV_EXPORT void FltCloseCommunicationPort(PFLT_PORT serverPort);
KV_EXPORT void FltCloseClientPort(PFLT_FILTER filter, PFLT_PORT* clientPort);

KV_END_C
