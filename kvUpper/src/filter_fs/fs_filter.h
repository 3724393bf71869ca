// kvFSFilter: a file-system minifilter that raises one machine-wide defrag flag
// when clusters of a file are moved, clears it when kvLower has ended a
// protection cycle, and
// lets the backup service read and reset it through the port "\KVFSFilter".
#pragma once

#include <kv/defrag_port.h>
#include <kv/filter_ioctl.h>
#include <ntkernel/fltkernel.h>

// Driver-wide state: one for the whole machine.
struct FsFilterState {
    PFLT_FILTER FilterHandle;
    PFLT_PORT ServerPort;
    PFLT_PORT ClientPort;  // the one connected client, or none
    ULONG DefragFlag;      // 0 or 1
    ULONG MoveCount;       // moves seen since load (wraps); under DefragLock
    KSPIN_LOCK DefragLock;
};
extern FsFilterState g_FsFilter;

KV_BEGIN_C
KV_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
KV_END_C

extern const FLT_REGISTRATION g_FsFilterRegistration;

// Takes the flag's value and, when `reset` is non-zero, clears it.
ULONG QM_GetResetDefragFlag(ULONG reset);
void QM_RaiseDefragFlag();
// The moves seen so far, and the reset that leaves the flag raised when a move
// came after that count was taken.
ULONG QM_DefragMoveCount();
void QM_ResetDefragFlagUnlessMovedSince(ULONG moveCount);

FLT_PREOP_CALLBACK_STATUS QM_Operation_PRE(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                           PVOID* completionContext);
FLT_POSTOP_CALLBACK_STATUS QM_Operation_POST(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                             PVOID completionContext,
                                             FLT_POST_OPERATION_FLAGS flags);
FLT_PREOP_CALLBACK_STATUS QM_Operation_NO_POST(PFLT_CALLBACK_DATA data,
                                               PCFLT_RELATED_OBJECTS objects,
                                               PVOID* completionContext);

NTSTATUS QM_PortConnect(PFLT_PORT clientPort, PVOID serverPortCookie, PVOID connectionContext,
                        ULONG sizeOfContext, PVOID* connectionCookie);
void QM_PortDisconnect(PVOID connectionCookie);
NTSTATUS QM_ClientMessage(PVOID portCookie, PVOID inputBuffer, ULONG inputBufferLength,
                          PVOID outputBuffer, ULONG outputBufferLength,
                          PULONG returnOutputBufferLength);
