/*
 * Builds the exchange file's path: it looks up the common application data folder, appends
 * Korvane, creates that folder when needed and joins the data file name.
 */
#include "data_folder.h"

#include <kv/snap_data_file.h>
#include <kvShadow.h>
#include <win32/windows.h>

namespace kvshadow {

UINT32 PrepareExchangeFilePath(WCHAR* path) {
    WCHAR folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != 0 ||
        !PathAppendW(folder, u"Korvane")) {
        return ZQVSS_ERR_APPDATA_GETFAIL;
    }
    if (!PathIsDirectoryW(folder) && !CreateDirectoryW(folder, nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return ZQVSS_ERR_APPDATA_MKDFAIL;
    }
    int length = KvFormatW(path, MAX_PATH, u"%s\\%s", folder, KV_SNAP_DATA_FILE_NAME);
    if (length < 0 || length >= static_cast<int>(MAX_PATH)) {
        return ZQVSS_ERR_APPDATA_GETFAIL;
    }
    return ZQVSS_SUCCESS;
}

}  // namespace kvshadow
