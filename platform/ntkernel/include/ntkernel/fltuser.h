// The Filter Manager's user-mode port calls, for in-process callers (tests and the
// machine host). They act for the thread's account (KvHostSetThreadAccount).
#pragma once

#include "nthost.h"

static inline HRESULT FilterConnectCommunicationPort(PCWSTR portName, ULONG options,
                                                     const void* context, USHORT sizeOfContext,
                                                     void* securityAttributes, HANDLE* port) {
    (void)securityAttributes;
    return KvHostFilterConnectCommunicationPort(portName, options, context, sizeOfContext,
                                                KvHostThreadAccount(), port);
}

static inline HRESULT FilterSendMessage(HANDLE port, PVOID inBuffer, ULONG inBufferSize,
                                        PVOID outBuffer, ULONG outBufferSize,
                                        ULONG* bytesReturned) {
    return KvHostFilterSendMessage(port, inBuffer, inBufferSize, outBuffer, outBufferSize,
                                   bytesReturned);
}

static inline HRESULT FilterClose(HANDLE port) {
    return KvHostFilterClosePort(port);
}
