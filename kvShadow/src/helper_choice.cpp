/*
 * Maps a Windows version to a class, maps the class to a helper program name, and builds that
 * program's command line. An unsupported version gets ZQVSS_WINCLASS_NONE, which has no program.
 */
#include "helper_choice.h"

#include <win32/wformat.h>

namespace kvshadow {

namespace {

constexpr DWORD kPlatformWin32Nt = 2;  // VER_PLATFORM_WIN32_NT

}  // namespace

UINT32 WindowsClassOf(const WindowsVersion& version) {
    if (!version.known || version.platformId != kPlatformWin32Nt) {
        return ZQVSS_WINCLASS_NONE;
    }
    DWORD major = version.major;
    DWORD minor = version.minor;
    bool isXp = major == 5 && minor == 1;
    // Only versions 5.1, 5.2 and 6.0 to 6.2 pass; for example 6.1 seen from a 32-bit process on a
    // 64-bit system gives WOW64, while 6.3 gives NONE.
    bool isServer2003ToWin8 = (major == 5 && minor == 2) || (major == 6 && minor <= 2);
    if (!isXp && !isServer2003ToWin8) {
        return ZQVSS_WINCLASS_NONE;
    }
    if (version.wow64) {
        return ZQVSS_WINCLASS_WOW64;
    }
    return isXp ? ZQVSS_WINCLASS_XP32 : ZQVSS_WINCLASS_32;
}

const WCHAR* HelperProgramName(UINT32 windowsClass) {
    switch (windowsClass) {
        case ZQVSS_WINCLASS_XP32:
            return u"Glimrxp32.exe";
        case ZQVSS_WINCLASS_32:
            return u"Glimr32.exe";
        case ZQVSS_WINCLASS_WOW64:
            return u"Glimr64.exe";
        default:
            return nullptr;
    }
}

bool BuildHelperCommandLine(WCHAR* out, size_t capacity, const WCHAR* program, UINT32 noAsrBcd) {
    const WCHAR* format = noAsrBcd == 1 ? u"%s -noasrbcd -vs" : u"%s -vs";
    int length = KvFormatW(out, capacity, format, program);
    // A length equal to capacity or more means the text was cut.
    return length >= 0 && static_cast<size_t>(length) < capacity;
}

}  // namespace kvshadow
