// The operation callbacks: cluster moves raise the defrag flag; the filter
// control codes that end a protection cycle clear it once kvLower has carried
// them out. A code that kvLower refused ended nothing, so a move stays seen.
#include "fs_filter.h"

namespace {

const char* WatchedCodeName(ULONG code) {
    switch (code) {
        case ZQFLTR_IOCTL_MAPSAVE:
            return "ZQFLTR_IOCTL_MAPSAVE";
        case ZQFLTR_IOCTL_MAPREAD:
            return "ZQFLTR_IOCTL_MAPREAD";
        case ZQFLTR_IOCTL_DISKREAD:
            return "ZQFLTR_IOCTL_DISKREAD";
        case ZQFLTR_IOCTL_DISKWRITE:
            return "ZQFLTR_IOCTL_DISKWRITE";
        case ZQFLTR_IOCTL_MAPQUERY:
            return "ZQFLTR_IOCTL_MAPQUERY";
        case ZQFLTR_IOCTL_MAPSET:
            return "ZQFLTR_IOCTL_MAPSET";
        case ZQFLTR_IOCTL_MAPGET:
            return "ZQFLTR_IOCTL_MAPGET";
        case ZQFLTR_IOCTL_SNAPFORWARD:
            return "ZQFLTR_IOCTL_SNAPFORWARD";
        case ZQFLTR_IOCTL_VSSWATCH:
            return "ZQFLTR_IOCTL_VSSWATCH";
        case ZQFLTR_IOCTL_SNAPROLLBACK:
            return "ZQFLTR_IOCTL_SNAPROLLBACK";
        case ZQFLTR_IOCTL_VSSCANCEL:
            return "ZQFLTR_IOCTL_VSSCANCEL";
        default:
            return nullptr;
    }
}

// The completion context of a cycle-ending code: the move count when it passed
// (never null, so that other requests can pass none).
static_assert(sizeof(ULONG_PTR) > sizeof(ULONG));

PVOID CycleEndContext(ULONG moveCount) {
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(moveCount) + 1);
}

ULONG MoveCountOf(PVOID context) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(context) - 1);
}

}  // namespace

FLT_PREOP_CALLBACK_STATUS QM_Operation_PRE(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS,
                                           PVOID* completionContext) {
    *completionContext = nullptr;
    const UCHAR major = data->Iopb->MajorFunction;
    if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        const ULONG code = data->Iopb->Parameters.DeviceIoControl.Common.IoControlCode;
        if (const char* name = WatchedCodeName(code)) {
            DbgPrint("QMFF: QM_Operation_PRE: %s\n", name);
            // Only a privileged caller ends a cycle; anyone else could hide a move.
            // The flag is cleared after kvLower's answer (post-operation).
            if ((code == ZQFLTR_IOCTL_SNAPROLLBACK || code == ZQFLTR_IOCTL_VSSCANCEL) &&
                KvFltRequestorIsPrivileged(data))
                *completionContext = CycleEndContext(QM_DefragMoveCount());
        }
    } else if (major == IRP_MJ_FILE_SYSTEM_CONTROL &&
               data->Iopb->Parameters.FileSystemControl.Common.FsControlCode == FSCTL_MOVE_FILE) {
        QM_RaiseDefragFlag();
        DbgPrint("QMFF: QM_Operation_PRE: FSCTL_MOVE_FILE\n");
    }
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS QM_Operation_POST(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS,
                                             PVOID completionContext, FLT_POST_OPERATION_FLAGS) {
    // A move that came while kvLower served the code belongs to the next cycle.
    if (completionContext != nullptr && NT_SUCCESS(data->IoStatus.Status))
        QM_ResetDefragFlagUnlessMovedSince(MoveCountOf(completionContext));
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS QM_Operation_NO_POST(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID*) {
    DbgPrint("QMFF: QM_Operation_NO_POST\n");
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}
