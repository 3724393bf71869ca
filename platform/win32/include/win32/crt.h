// The C run time's wide file calls. Text mode (a mode without "b") writes each
// "\n" as CR LF and reads CR LF back as "\n", as the Windows run time does.
#pragma once

#include <stdio.h>

#include "base.h"

KV_BEGIN_C

// Modes as the Windows run time takes them: "r", "w", "a", with "+", "b" or "t".
// The path is a local path ("\" or "/", names found regardless of case).
KV_EXPORT FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
KV_EXPORT int _wremove(const WCHAR* path);
KV_EXPORT int _wrename(const WCHAR* from, const WCHAR* to);

KV_END_C
