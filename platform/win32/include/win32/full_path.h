// The full form of a path of this machine, as GetFullPathNameW gives it.
#pragma once

#include "base.h"

KV_BEGIN_C

// A relative path is taken from the current folder, "\" is read as "/",
// repeated separators are joined and "." and ".." parts resolved by their
// text alone (nothing is looked up). Returns the length written without the
// terminator, or the size needed with it when the buffer is too small;
// filePart (optional) gets the last part, or null when the path ends with a
// separator.
KV_EXPORT DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* filePart);

KV_END_C
