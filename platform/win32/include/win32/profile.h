// Private-profile (.ini) files.
#pragma once

#include "base.h"

KV_BEGIN_C

// Reads key in section of the .ini file (local path; names ignore case; values
// are trimmed and one pair of enclosing quotes is removed). A null section
// lists the section names, a null key the section's keys, each terminated, the
// list ended by an empty name. The result is the count of characters copied
// without the terminator; a value cut to fit gives size - 1 (size - 2 for a list).
KV_EXPORT DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out,
                                         DWORD size, LPCSTR fileName);
KV_EXPORT DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue,
                                         LPWSTR out, DWORD size, LPCWSTR fileName);
KV_EXPORT UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue,
                                     LPCWSTR fileName);

KV_END_C
