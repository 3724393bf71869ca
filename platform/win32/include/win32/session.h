// Sessions, window stations and desktops. A process belongs to one session
// (0: services and what they start; N: the programs of an interactive logon)
// and runs on one desktop of a station, which decides its X display.
#pragma once

#include "base.h"
#include "process.h"

typedef void* HDESK;
typedef void* HWINSTA;

#define UOI_FLAGS 1
#define UOI_NAME 2
#define UOI_TYPE 3

KV_BEGIN_C

// The desktop of a thread of this process (every thread shares the process's).
KV_EXPORT HDESK GetThreadDesktop(DWORD threadId);
KV_EXPORT HWINSTA GetProcessWindowStation(void);
// UOI_NAME: the desktop's name ("Default") or the station's ("WinSta0"), with
// its terminator; a short buffer fails with ERROR_INSUFFICIENT_BUFFER and the
// size needed in *needed.
KV_EXPORT BOOL GetUserObjectInformationA(HANDLE object, int index, LPVOID info, DWORD length,
                                         LPDWORD needed);
// What the parent passed: lpDesktop ("Station\Desktop") and, when it asked
// for one, the show state (STARTF_USESHOWWINDOW, wShowWindow).
KV_EXPORT void GetStartupInfoW(LPSTARTUPINFOW info);
// The session of a process of the machine (the caller's own: pid 0 or its id).
KV_EXPORT BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

KV_END_C
