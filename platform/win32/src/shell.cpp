// Shell folders and path helpers.
#include <kv/machine_session.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <win32/file.h>
#include <win32/shell.h>
#include <win32/wtext.h>

#include "internal/handles.h"
#include "internal/machine_config.h"
#include "internal/paths.h"

using namespace kvw;

extern "C" {

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // Cleared first so that every failure return leaves an empty string in path.
    path[0] = 0;
    std::string dir;
    // The create flag is masked off to choose the folder and is tested on its own below. Only
    // common app data, app data and documents are known; any other folder is E_INVALIDARG.
    switch (folder & ~CSIDL_FLAG_CREATE) {
        case CSIDL_COMMON_APPDATA:
            if (MachineRoot().empty()) {
                return E_FAIL;  // a process tied to no machine has no ProgramData
            }
            dir = SettingFolder("Folders", "ProgramData", "ProgramData");
            break;
        case CSIDL_APPDATA:
        case CSIDL_PERSONAL: {
            // The profile of the account the program runs as, which the host
            // names when it starts the account's programs.
            const char* profile = getenv(KV_PROFILE_ENV);
            if (MachineRoot().empty() || profile == nullptr || profile[0] == 0) {
                return E_FAIL;
            }
            // Both folders sit under the profile: profile "/home/a" gives
            // "/home/a/AppData/Roaming" or "/home/a/Documents".
            dir = std::string(profile) + ((folder & ~CSIDL_FLAG_CREATE) == CSIDL_APPDATA
                                              ? "/AppData/Roaming"
                                              : "/Documents");
            break;
        }
        default:
            return E_INVALIDARG;
    }
    // Only the last path component is made, and mkdir's result does not change the return value.
    if (folder & CSIDL_FLAG_CREATE) {
        mkdir(dir.c_str(), 0755);
    }
    std::u16string wide = kv::ToUtf16(dir);
    // MAX_PATH counts the terminating NUL, so at most MAX_PATH-1 characters fit.
    if (wide.size() + 1 > MAX_PATH) {
        return E_FAIL;
    }
    memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

// Joins with '/' unless the base already ends in a separator, after dropping the leading
// separators of more. So "a\" plus "\b" gives "a\b", and "a" plus "b" gives "a/b". When the result
// is too long, path is left unchanged.
BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
    if (path == nullptr || more == nullptr) {
        return FALSE;
    }
    std::u16string base(path);
    std::u16string tail(more);
    while (!tail.empty() && (tail[0] == u'\\' || tail[0] == u'/')) {
        tail.erase(0, 1);
    }
    if (!base.empty() && !tail.empty() && base.back() != u'\\' && base.back() != u'/') {
        base += u'/';
    }
    base += tail;
    if (base.size() + 1 > MAX_PATH) {
        return FALSE;
    }
    memcpy(path, base.c_str(), (base.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return FALSE;
    }
    // Success returns the FILE_ATTRIBUTE_DIRECTORY value rather than TRUE, so callers test for
    // nonzero.
    return static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY);
}

BOOL PathFileExistsW(LPCWSTR path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

}  // extern "C"
