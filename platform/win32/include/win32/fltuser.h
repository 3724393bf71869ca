// The user side of minifilter communication ports: a process connects to a
// port a minifilter created in the machine host ("\KVFSFilter") and sends it
// messages. Results are HRESULTs; the port handle is closed with CloseHandle.
#pragma once

#include "base.h"

KV_BEGIN_C

KV_EXPORT HRESULT FilterConnectCommunicationPort(LPCWSTR portName, DWORD options, LPCVOID context,
                                                 WORD sizeOfContext,
                                                 LPSECURITY_ATTRIBUTES securityAttributes,
                                                 HANDLE* port);
KV_EXPORT HRESULT FilterSendMessage(HANDLE port, LPVOID inBuffer, DWORD inBufferSize,
                                    LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned);

KV_END_C
