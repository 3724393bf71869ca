// Which helper program serves this Windows, and its command line.
#pragma once

#include <kvShadow.h>

namespace kvshadow {

struct WindowsVersion {
    bool known;  // the version could be read
    DWORD platformId;
    DWORD major;
    DWORD minor;
    bool wow64;  // a 32-bit process on a 64-bit Windows
};

UINT32 WindowsClassOf(const WindowsVersion& version);

// "Glimrxp32.exe", "Glimr32.exe" or "Glimr64.exe"; null for ZQVSS_WINCLASS_NONE.
const WCHAR* HelperProgramName(UINT32 windowsClass);

// "<program> -noasrbcd -vs" when noAsrBcd is exactly 1, else "<program> -vs".
// Returns false when it does not fit.
bool BuildHelperCommandLine(WCHAR* out, size_t capacity, const WCHAR* program, UINT32 noAsrBcd);

}  // namespace kvshadow
