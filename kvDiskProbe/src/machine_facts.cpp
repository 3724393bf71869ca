/*
 * Builds paths under the machine-wide application data folder plus "Korvane" through the shell,
 * using MAX_PATH buffers, and checks for flag files there. Nothing is created.
 */
#include "machine_facts.h"

#include <win32/windows.h>

namespace kvprobe {

bool DataFolderPath(WCHAR* out, size_t capacity) {
    WCHAR folder[MAX_PATH];
    if (capacity == 0 || FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr,
                                                 SHGFP_TYPE_CURRENT, folder))) {
        return false;
    }
    // A failed append is passed on as false, so a cut path is never returned.
    if (!PathAppendW(folder, u"Korvane")) {
        return false;
    }
    return KvWcsCopy(out, capacity, folder) == KV_CRT_OK;
}

bool DataFolderFilePath(const WCHAR* fileName, WCHAR* out, size_t capacity) {
    WCHAR path[MAX_PATH];
    if (!DataFolderPath(path, MAX_PATH) || !PathAppendW(path, fileName)) {
        return false;
    }
    return KvWcsCopy(out, capacity, path) == KV_CRT_OK;
}

bool DataFolderHasFlagFile(const WCHAR* fileName) {
    WCHAR folder[MAX_PATH];
    // A path that exists but is not a directory also yields false.
    if (!DataFolderPath(folder, MAX_PATH) || !PathIsDirectoryW(folder)) {
        return false;
    }
    WCHAR path[MAX_PATH];
    return DataFolderFilePath(fileName, path, MAX_PATH) && PathFileExistsW(path);
}

}  // namespace kvprobe
