// The Windows class of the machine the library runs on, as Windows reports it.
#include "helper_choice.h"
#include "windows_class.h"

#include <win32/windows.h>

namespace kvshadow {

namespace {

// IsWow64Process is looked up at run time, so a kernel32 without that export counts as not WOW64
// instead of stopping the library from loading. A failed call also gives false.
bool RunsUnderWow64() {
    HMODULE kernel = GetModuleHandleW(u"kernel32");
    if (kernel == nullptr) {
        return false;
    }
    auto isWow64Process =
        reinterpret_cast<KvIsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"));
    BOOL wow64 = FALSE;
    return isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace

UINT32 CurrentWindowsClass() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    WindowsVersion version{};
    // When GetVersionExW fails, the version stays unknown. The tests expect WindowsClassOf to map
    // an unknown version to ZQVSS_WINCLASS_NONE, whatever its other fields hold.
    if (GetVersionExW(&info)) {
        version.known = true;
        version.platformId = info.dwPlatformId;
        version.major = info.dwMajorVersion;
        version.minor = info.dwMinorVersion;
        version.wow64 = RunsUnderWow64();
    }
    return WindowsClassOf(version);
}

}  // namespace kvshadow
