// The defrag flag and the port through which one client reads and resets it.
#include "fs_filter.h"

#include <cstring>

// The read and the clear happen under one hold of DefragLock, so a move raised between them cannot
// be wiped out unseen. The debug line is printed only after the lock is released.
ULONG QM_GetResetDefragFlag(ULONG reset) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_FsFilter.DefragLock, &oldIrql);
    const ULONG value = g_FsFilter.DefragFlag;
    if (reset != 0)
        g_FsFilter.DefragFlag = 0;
    KeReleaseSpinLock(&g_FsFilter.DefragLock, oldIrql);
    if (reset != 0)
        DbgPrint("QMFF: QM_GetResetDefragFlag: RESET - %u\n", value);
    else
        DbgPrint("QMFF: QM_GetResetDefragFlag: GET - %u\n", value);
    return value;
}

// Every move also bumps MoveCount under the same lock. This lets a reset tell that a move came
// after a count was taken, even when the flag was already 1.
void QM_RaiseDefragFlag() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_FsFilter.DefragLock, &oldIrql);
    g_FsFilter.DefragFlag = 1;
    ++g_FsFilter.MoveCount;
    KeReleaseSpinLock(&g_FsFilter.DefragLock, oldIrql);
}

ULONG QM_DefragMoveCount() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_FsFilter.DefragLock, &oldIrql);
    const ULONG count = g_FsFilter.MoveCount;
    KeReleaseSpinLock(&g_FsFilter.DefragLock, oldIrql);
    return count;
}

// Clears the flag only if MoveCount still equals the value taken earlier. For example, with 5
// taken and one move during the request, the count is 6, so the flag stays 1 and MOVE_KEPT is
// logged. Comparing by inequality still works after the count wraps.
void QM_ResetDefragFlagUnlessMovedSince(ULONG moveCount) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_FsFilter.DefragLock, &oldIrql);
    const bool moved = g_FsFilter.MoveCount != moveCount;
    const ULONG value = g_FsFilter.DefragFlag;
    if (!moved)
        g_FsFilter.DefragFlag = 0;
    KeReleaseSpinLock(&g_FsFilter.DefragLock, oldIrql);
    if (moved)
        DbgPrint("QMFF: QM_Operation_POST: MOVE_KEPT - %u\n", value);
    else
        DbgPrint("QMFF: QM_GetResetDefragFlag: RESET - %u\n", value);
}

// A second connection is refused while ClientPort is set. FltCloseClientPort in QM_PortDisconnect
// sets it back to null, and then a new client may connect.
NTSTATUS QM_PortConnect(PFLT_PORT clientPort, PVOID, PVOID, ULONG, PVOID*) {
    if (g_FsFilter.ClientPort != nullptr)
        return STATUS_ACCESS_DENIED;
    g_FsFilter.ClientPort = clientPort;
    return STATUS_SUCCESS;
}

void QM_PortDisconnect(PVOID) {
    if (g_FsFilter.ClientPort != nullptr)
        FltCloseClientPort(g_FsFilter.FilterHandle, &g_FsFilter.ClientPort);
}

// Short or missing buffers fail before anything is printed or changed. An unknown command still
// succeeds, but with Error 1, flag 0 and a returned length of 0.
NTSTATUS QM_ClientMessage(PVOID, PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                          ULONG outputBufferLength, PULONG returnOutputBufferLength) {
    *returnOutputBufferLength = 0;
    if (inputBuffer == nullptr || inputBufferLength < sizeof(DefragPortMessage) ||
        outputBuffer == nullptr || outputBufferLength < sizeof(DefragPortReply))
        return STATUS_INVALID_PARAMETER;
    DefragPortMessage message;
    std::memcpy(&message, inputBuffer, sizeof message);
    ULONG flag = 0, error = 0;
    switch (message.Command) {
        case KV_DEFRAG_CMD_RESET:
            DbgPrint("QMFF: QM_ClientMessage: RESET\n");
            flag = QM_GetResetDefragFlag(1);
            *returnOutputBufferLength = sizeof(DefragPortReply);
            break;
        case KV_DEFRAG_CMD_GET:
            DbgPrint("QMFF: QM_ClientMessage: GET\n");
            flag = QM_GetResetDefragFlag(0);
            *returnOutputBufferLength = sizeof(DefragPortReply);
            break;
        default:
            DbgPrint("QMFF: QM_ClientMessage: UNKNOWN\n");
            error = 1;
            break;
    }
    // The first field of the reply is the client's own and stays as it was.
    auto* reply = static_cast<UCHAR*>(outputBuffer);
    // Both fields are written for every command, including an unknown one, where the flag written
    // is 0 whatever the real flag holds.
    std::memcpy(reply + offsetof(DefragPortReply, DefragFlag), &flag, sizeof flag);
    std::memcpy(reply + offsetof(DefragPortReply, Error), &error, sizeof error);
    return STATUS_SUCCESS;
}
