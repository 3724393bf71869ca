// The event log and message tables, kept by the machine host.
#pragma once

#include <stdarg.h>

#include "base.h"

// Passed to ReportEventW as the user.
typedef void* PSID;

// Values for ReportEventW's type.
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

// Flags for FormatMessageW.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u

KV_BEGIN_C

// The source must be registered under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>.
KV_EXPORT HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
// As in the Windows API, strings holds stringCount insertion strings, and data holds dataSize
// bytes of raw data.
KV_EXPORT BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                            WORD stringCount, DWORD dataSize, LPCWSTR* strings, LPVOID data);
KV_EXPORT BOOL DeregisterEventSource(HANDLE eventLog);
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer receives a pointer to text from LocalAlloc, which
// the caller frees with LocalFree.
KV_EXPORT DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                               LPWSTR buffer, DWORD size, va_list* arguments);

KV_END_C
