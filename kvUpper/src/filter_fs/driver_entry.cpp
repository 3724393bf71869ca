// Registration, load and unload, and the instance callbacks.
#include "fs_filter.h"

FsFilterState g_FsFilter;

namespace {

// The communication port is closed before the filter is unregistered. Unregistering then tears
// down the instances, so the teardown debug lines follow DriverUnload_Start.
NTSTATUS QM_Unload(FLT_FILTER_UNLOAD_FLAGS) {
    DbgPrint("QMFF: DriverUnload_Start\n");
    FltCloseCommunicationPort(g_FsFilter.ServerPort);
    g_FsFilter.ServerPort = nullptr;
    FltUnregisterFilter(g_FsFilter.FilterHandle);
    g_FsFilter.FilterHandle = nullptr;
    return STATUS_SUCCESS;
}

// Attaches only to local disk volumes formatted NTFS or FAT. Network and CD-ROM file systems, and
// any other format such as exFAT, get no instance, so moves there never raise the flag.
NTSTATUS QM_InstanceSetup(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_SETUP_FLAGS,
                          DEVICE_TYPE volumeDeviceType, FLT_FILESYSTEM_TYPE volumeFilesystemType) {
    if (volumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ||
        volumeDeviceType == FILE_DEVICE_CD_ROM_FILE_SYSTEM)
        return STATUS_FLT_DO_NOT_ATTACH;
    if (volumeFilesystemType != FLT_FSTYPE_NTFS && volumeFilesystemType != FLT_FSTYPE_FAT)
        return STATUS_FLT_DO_NOT_ATTACH;
    DbgPrint("QMFF: QM_InstanceSetup_Start\n");
    return STATUS_SUCCESS;
}

// Teardown is never refused, so the filter can always be detached.
NTSTATUS QM_InstanceTeardown_Query(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS) {
    DbgPrint("QMFF: QM_InstanceTeardown_Query\n");
    return STATUS_SUCCESS;
}

void QM_InstanceTeardown_Start(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS) {
    DbgPrint("QMFF: QM_InstanceTeardown_Start\n");
}

void QM_InstanceTeardown_Complete(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS) {
    DbgPrint("QMFF: QM_InstanceTeardown_Complete\n");
}

// Each watched major function gets both the pre- and post-operation callback, with no operation
// flags.
#define QM_WATCH(major) \
    { major, 0, QM_Operation_PRE, QM_Operation_POST, nullptr }

// IRP_MJ_SHUTDOWN has only a pre-operation callback, since Filter Manager offers no post-operation
// callback for it. The table must end with IRP_MJ_OPERATION_END.
const FLT_OPERATION_REGISTRATION operations[] = {
    QM_WATCH(IRP_MJ_CREATE),
    QM_WATCH(IRP_MJ_CREATE_NAMED_PIPE),
    QM_WATCH(IRP_MJ_CLOSE),
    QM_WATCH(IRP_MJ_READ),
    QM_WATCH(IRP_MJ_WRITE),
    QM_WATCH(IRP_MJ_QUERY_INFORMATION),
    QM_WATCH(IRP_MJ_SET_INFORMATION),
    QM_WATCH(IRP_MJ_QUERY_EA),
    QM_WATCH(IRP_MJ_SET_EA),
    QM_WATCH(IRP_MJ_FLUSH_BUFFERS),
    QM_WATCH(IRP_MJ_QUERY_VOLUME_INFORMATION),
    QM_WATCH(IRP_MJ_SET_VOLUME_INFORMATION),
    QM_WATCH(IRP_MJ_DIRECTORY_CONTROL),
    QM_WATCH(IRP_MJ_FILE_SYSTEM_CONTROL),
    QM_WATCH(IRP_MJ_DEVICE_CONTROL),
    QM_WATCH(IRP_MJ_INTERNAL_DEVICE_CONTROL),
    {IRP_MJ_SHUTDOWN, 0, QM_Operation_NO_POST, nullptr, nullptr},
    QM_WATCH(IRP_MJ_LOCK_CONTROL),
    QM_WATCH(IRP_MJ_CLEANUP),
    QM_WATCH(IRP_MJ_CREATE_MAILSLOT),
    QM_WATCH(IRP_MJ_QUERY_SECURITY),
    QM_WATCH(IRP_MJ_SET_SECURITY),
    QM_WATCH(IRP_MJ_QUERY_QUOTA),
    QM_WATCH(IRP_MJ_SET_QUOTA),
    QM_WATCH(IRP_MJ_PNP),
    QM_WATCH(IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION),
    QM_WATCH(IRP_MJ_RELEASE_FOR_SECTION_SYNCHRONIZATION),
    QM_WATCH(IRP_MJ_ACQUIRE_FOR_MOD_WRITE),
    QM_WATCH(IRP_MJ_RELEASE_FOR_MOD_WRITE),
    QM_WATCH(IRP_MJ_ACQUIRE_FOR_CC_FLUSH),
    QM_WATCH(IRP_MJ_RELEASE_FOR_CC_FLUSH),
    QM_WATCH(IRP_MJ_FAST_IO_CHECK_IF_POSSIBLE),
    QM_WATCH(IRP_MJ_NETWORK_QUERY_OPEN),
    QM_WATCH(IRP_MJ_MDL_READ),
    QM_WATCH(IRP_MJ_MDL_READ_COMPLETE),
    QM_WATCH(IRP_MJ_PREPARE_MDL_WRITE),
    QM_WATCH(IRP_MJ_MDL_WRITE_COMPLETE),
    QM_WATCH(IRP_MJ_VOLUME_MOUNT),
    QM_WATCH(IRP_MJ_VOLUME_DISMOUNT),
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

}  // namespace

// The three trailing nulls are the name-generation and normalization callbacks, none of which this
// filter supplies.
const FLT_REGISTRATION g_FsFilterRegistration = {
    sizeof(FLT_REGISTRATION),
    FLT_REGISTRATION_VERSION_0200,
    0,        // no flags
    nullptr,  // no contexts
    operations,
    QM_Unload,
    QM_InstanceSetup,
    QM_InstanceTeardown_Query,
    QM_InstanceTeardown_Start,
    QM_InstanceTeardown_Complete,
    nullptr,
    nullptr,
    nullptr,
};

// The steps run in order: reset state, register, build the port's security, create the port, start
// filtering. Each failure undoes the steps that succeeded before it.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    DbgPrint("QMFF: DriverEntry\n");
    g_FsFilter.FilterHandle = nullptr;
    g_FsFilter.ServerPort = nullptr;
    g_FsFilter.ClientPort = nullptr;
    // The flag and its lock are ready before the port or any instance can use them.
    g_FsFilter.DefragFlag = 0;
    g_FsFilter.MoveCount = 0;
    KeInitializeSpinLock(&g_FsFilter.DefragLock);

    NTSTATUS status =
        FltRegisterFilter(driverObject, &g_FsFilterRegistration, &g_FsFilter.FilterHandle);
    if (!NT_SUCCESS(status))
        return status;
    PSECURITY_DESCRIPTOR security = nullptr;
    // The default descriptor lets an ordinary user account fail to connect, as
    // AnUnprivilegedCancelCannotHideAMove checks with E_ACCESSDENIED.
    status = FltBuildDefaultSecurityDescriptor(&security, FLT_PORT_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        FltUnregisterFilter(g_FsFilter.FilterHandle);
        return status;
    }
    UNICODE_STRING portName;
    RtlInitUnicodeString(&portName, KV_DEFRAG_PORT_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &portName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, security);
    // The final argument allows one connection at a time, alongside the ClientPort check in
    // QM_PortConnect.
    status =
        FltCreateCommunicationPort(g_FsFilter.FilterHandle, &g_FsFilter.ServerPort, &attributes,
                                   nullptr, QM_PortConnect, QM_PortDisconnect, QM_ClientMessage, 1);
    // The descriptor is freed whether or not the port was created; it is needed only while the
    // port is being created.
    FltFreeSecurityDescriptor(security);
    if (!NT_SUCCESS(status)) {
        FltUnregisterFilter(g_FsFilter.FilterHandle);
        return status;
    }
    // Filtering starts last, so callbacks run only once the state, the lock and the port exist. On
    // failure the port and registration are undone, and FltStartFiltering's status is returned.
    status = FltStartFiltering(g_FsFilter.FilterHandle);
    if (!NT_SUCCESS(status)) {
        FltCloseCommunicationPort(g_FsFilter.ServerPort);
        FltUnregisterFilter(g_FsFilter.FilterHandle);
    }
    return status;
}
