// The machine's Windows folder and its System32, the folders Windows programs
// are found in by bare name, and %SystemRoot%, which every Windows process sees.
#include <string.h>
#include <win32/sysinfo.h>
#include <win32/wtext.h>

#include "internal/handles.h"
#include "internal/machine_config.h"
#include "internal/system_folders.h"

namespace kvw {

std::string WindowsFolder() {
    if (MachineRoot().empty()) {
        return "";
    }
    return SettingFolder("Folders", "Windows", "Windows");
}

std::string SystemFolder() {
    std::string windows = WindowsFolder();
    return windows.empty() ? "" : windows + "/System32";
}

}  // namespace kvw

namespace {

// Returns the length without the terminator, or the size needed with it when
// the buffer is too small, as the Windows calls do.
UINT CopyFolder(const std::string& folder, LPWSTR buffer, UINT size) {
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    std::u16string wide = kv::ToUtf16(folder);
    if (buffer == nullptr || wide.size() + 1 > size) {
        return static_cast<UINT>(wide.size() + 1);
    }
    memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<UINT>(wide.size());
}

}  // namespace

extern "C" {

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    return CopyFolder(kvw::WindowsFolder(), buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    return CopyFolder(kvw::SystemFolder(), buffer, size);
}

}  // extern "C"
