// Thread message queues: PostThreadMessage from any process of the machine
// that may, PeekMessage and GetMessage on the calling thread's own queue. The
// machine host keeps the queues (platform/winsim/objects/message_queues.h).
#pragma once

#include "base.h"

typedef uintptr_t WPARAM;
typedef LONG_PTR LPARAM;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;  // always null: posted to a thread
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // GetTickCount of the poster when it posted
    POINT pt;
} MSG, *PMSG, *LPMSG;

#define WM_NULL 0x0000u
#define WM_QUERYENDSESSION 0x0011u
#define WM_QUIT 0x0012u
#define WM_ENDSESSION 0x0016u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// WM_QUERYENDSESSION and WM_ENDSESSION: lParam flags. The machine asks a
// GUI thread through its queue with wParam naming the query; the program
// answers with KvAnswerEndSession. ENDSESSION_CRITICAL: the query cannot be
// vetoed (a forced request, the host's own shut-down).
#define ENDSESSION_CLOSEAPP 0x00000001u
#define ENDSESSION_CRITICAL 0x40000000u
#define ENDSESSION_LOGOFF 0x80000000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

KV_BEGIN_C

// Posts to the queue of `threadId` (in any process of the machine).
// ERROR_INVALID_THREAD_ID (1444) when that thread has no queue; ERROR_ACCESS_DENIED
// when the caller's account may not post there (only LocalSystem posts to
// another account's threads); ERROR_NOT_ENOUGH_QUOTA when 10000 messages wait.
KV_EXPORT BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
KV_EXPORT BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// The first message of the calling thread's queue in [filterMin, filterMax]
// (both 0: any); removed with PM_REMOVE. FALSE when there is none. The first
// call makes the thread's queue (as on Windows, where the first call of the
// kind does): a program that wants messages calls it once at start-up.
// `window` must be null or (HWND)-1 (there are no windows).
KV_EXPORT BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT flags);
// Waits for and removes a message as PeekMessageW takes it: 0 for WM_QUIT,
// -1 on failure, otherwise nonzero.
KV_EXPORT BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// The calling thread's answer to WM_QUERYENDSESSION (what a window procedure
// returns on Windows): `query` is the message's wParam, TRUE consents, FALSE
// vetoes (ignored for a query that cannot be vetoed). A thread that never
// answers consents after 20 seconds of machine time.
KV_EXPORT BOOL KvAnswerEndSession(WPARAM query, BOOL consent);

KV_END_C
