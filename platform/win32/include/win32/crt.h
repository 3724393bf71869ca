// The C run time's wide file calls. Text mode (a mode without "b") writes each
// "\n" as CR LF and reads CR LF back as "\n", as the Windows run time does.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base.h"

KV_BEGIN_C

// Modes as the Windows run time takes them: "r", "w", "a", with "+", "b" or "t".
// The path is a local path ("\" or "/", names found regardless of case).
KV_EXPORT FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
KV_EXPORT int _wremove(const WCHAR* path);
KV_EXPORT int _wrename(const WCHAR* from, const WCHAR* to);

// _fsopen: a narrow (UTF-8) path and mode as _wfopen takes them, with a share
// flag. Share modes are not enforced by the layer: the flag is checked and
// otherwise ignored (an unknown flag fails with EINVAL).
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
KV_EXPORT FILE* _fsopen(const char* path, const char* mode, int shareFlag);

// Runs start(argument) on a new thread. Returns the thread's handle, which is
// closed by the thread itself when start returns (wait on a handle duplicated
// before then, or on an event of the caller's), or (uintptr_t)-1 with errno
// EINVAL (no start) or EAGAIN.
KV_EXPORT uintptr_t _beginthread(void (*start)(void* argument), unsigned stackSize, void* argument);

KV_END_C
