// Shell folders and path helpers.
#pragma once

#include "base.h"

#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0u

KV_BEGIN_C

// CSIDL_COMMON_APPDATA: the machine's ProgramData folder (a native path under the
// machine's folder); CSIDL_APPDATA and CSIDL_PERSONAL: AppData/Roaming and
// Documents of the profile of the program's account (E_FAIL for a program the
// host started without one). The buffer holds MAX_PATH characters.
KV_EXPORT HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// Appends with this platform's separator; the buffer holds MAX_PATH characters.
// Fails (FALSE) rather than cut the path.
KV_EXPORT BOOL PathAppendW(LPWSTR path, LPCWSTR more);
KV_EXPORT BOOL PathIsDirectoryW(LPCWSTR path);
KV_EXPORT BOOL PathFileExistsW(LPCWSTR path);

KV_END_C
