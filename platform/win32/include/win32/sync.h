// Events, mutexes, waits and threads. Named objects ("Global\..." and plain names
// share one namespace per machine) are kept by the machine host; unnamed ones
// live in the process.
#pragma once

#include "base.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u

KV_BEGIN_C

// Opening an existing named event sets ERROR_ALREADY_EXISTS and returns a handle to it.
KV_EXPORT HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                              LPCWSTR name);
KV_EXPORT HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
KV_EXPORT BOOL SetEvent(HANDLE event);
KV_EXPORT BOOL ResetEvent(HANDLE event);
KV_EXPORT HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
KV_EXPORT HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
KV_EXPORT BOOL ReleaseMutex(HANDLE mutex);

// Waits follow the machine clock: a time-out of T ms lasts T / rate wall-clock ms.
KV_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KV_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds);
KV_EXPORT void Sleep(DWORD milliseconds);

KV_EXPORT HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                              LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                              LPDWORD threadId);
KV_EXPORT DWORD ResumeThread(HANDLE thread);
// Marks the thread ended with the exit code and abandons it: waits on it return at once.
KV_EXPORT BOOL TerminateThread(HANDLE thread, DWORD exitCode);
KV_EXPORT BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
KV_EXPORT DWORD GetCurrentThreadId(void);
KV_EXPORT HANDLE GetCurrentThread(void);

// A thread's priority within its process: the scheduler runs threads of a
// higher priority first when they compete for the processors.
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
KV_EXPORT BOOL SetThreadPriority(HANDLE thread, int priority);
KV_EXPORT int GetThreadPriority(HANDLE thread);

typedef struct _CRITICAL_SECTION {
    void* opaque[8];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
KV_EXPORT void InitializeCriticalSection(LPCRITICAL_SECTION section);
KV_EXPORT void EnterCriticalSection(LPCRITICAL_SECTION section);
KV_EXPORT void LeaveCriticalSection(LPCRITICAL_SECTION section);
KV_EXPORT void DeleteCriticalSection(LPCRITICAL_SECTION section);

KV_END_C
