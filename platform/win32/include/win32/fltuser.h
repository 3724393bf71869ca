// The Filter Manager's user-mode calls: a program connects to a minifilter's
// communication port ("\Name") and exchanges messages with it. The port handle
// is closed with CloseHandle.
//
// Results are HRESULTs: S_OK; 0x80070002 when no such port exists, E_ACCESSDENIED
// for an account the filter refuses, HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT)
// when the filter already has its clients, E_INVALIDARG for bad message buffers.
#pragma once

#include "base.h"

KV_BEGIN_C

KV_EXPORT HRESULT FilterConnectCommunicationPort(LPCWSTR portName, DWORD options, LPCVOID context,
                                                 WORD sizeOfContext,
                                                 LPSECURITY_ATTRIBUTES securityAttributes,
                                                 HANDLE* port);
// Sends `inBuffer` and waits for the filter's reply, copied into `outBuffer`;
// `*bytesReturned` is the number of reply bytes.
KV_EXPORT HRESULT FilterSendMessage(HANDLE port, LPVOID inBuffer, DWORD inBufferSize,
                                    LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned);

KV_END_C
