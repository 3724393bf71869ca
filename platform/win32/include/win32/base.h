// Handles, last-error values, access rights and the constants shared by the
// user-mode layer's calls.
#pragma once

#include <kv/win_errors.h>
#include <kv/win_types.h>

#define WINAPI
#define CALLBACK

typedef void* HWND;  // a window (the layer has none; calls take null)

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u

// Standard and generic access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u

#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

#define HANDLE_FLAG_INHERIT 0x00000001u
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;  // from ConvertStringSecurityDescriptorToSecurityDescriptorW
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Given to ReadFile, the place to read from (OffsetHigh:Offset); the read is
// still synchronous and leaves the file pointer after what it read.
// Asynchronous I/O (hEvent) is not offered.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

KV_BEGIN_C

KV_EXPORT DWORD GetLastError(void);
KV_EXPORT void SetLastError(DWORD error);
KV_EXPORT BOOL CloseHandle(HANDLE handle);
// How many times this process called CloseHandle on a handle that had been
// open and was closed already (it fails with ERROR_INVALID_HANDLE): a close too
// many, as when two parts of a program close the same handle. A handle value
// taken again by a new object in between is not seen here. For tests.
KV_EXPORT DWORD KvRepeatedCloseCount(void);
KV_EXPORT BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                               LPHANDLE target, DWORD access, BOOL inherit, DWORD options);
KV_EXPORT BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);
KV_EXPORT BOOL GetHandleInformation(HANDLE handle, LPDWORD flags);

// LocalAlloc/LocalFree for buffers the layer hands out (security descriptors,
// FormatMessageW's allocated text).
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
KV_EXPORT HANDLE LocalAlloc(UINT flags, SIZE_T bytes);
KV_EXPORT HANDLE LocalFree(HANDLE memory);

KV_END_C
