// The common data folder and the file helpers.
#include "local_file.h"

#include <kvNetLink.h>
#include <win32/file.h>
#include <win32/shell.h>
#include <win32/wtext.h>

#include <unistd.h>

// Returns the common application-data folder joined with subFolder (or u"Korvane" when null),
// creating it when absent. A leading backslash on the name is skipped. path is cleared first, so
// every failure leaves it empty.
UINT32 ZQNET_getappdata(const WCHAR* subFolder, WCHAR* path) {
    if (path == nullptr) {
        return ZQNET_ERR_APPDATA_GETFAIL;
    }
    path[0] = 0;
    WCHAR folder[MAX_PATH] = {};
    if (FAILED(
            SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        return ZQNET_ERR_APPDATA_GETFAIL;
    }
    const WCHAR* name = subFolder != nullptr ? subFolder : u"Korvane";
    if (name[0] == u'\\') {
        ++name;
    }
    // An over-long path is an error, never a cut one.
    if (!PathAppendW(folder, name)) {
        return ZQNET_ERR_APPDATA_GETFAIL;
    }
    // The second PathIsDirectoryW accepts a folder that appeared between the first check and
    // CreateDirectoryW, such as one made by another process at the same moment.
    if (!PathIsDirectoryW(folder) && !CreateDirectoryW(folder, nullptr) &&
        !PathIsDirectoryW(folder)) {
        return ZQNET_ERR_APPDATA_MKDFAIL;
    }
    // The caller's buffer must hold ZQNET_TEXT_CHARS characters.
    KvWcsCopy(path, ZQNET_TEXT_CHARS, folder);
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_fexist(const WCHAR* path) {
    if (path == nullptr || path[0] == 0 || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        return ZQNET_FILE_NOT_FOUND;
    }
    return ZQNET_SUCCESS;
}

UINT32 ZQNET_ftouch(const WCHAR* path) {
    // CreateFreshFile removes whatever is at the path first, so a touched file is always new and
    // empty, not an old one with a new timestamp.
    int fd = kvnet::CreateFreshFile(path, kvnet::kSharedFileMode);
    if (fd < 0) {
        return ZQNET_FILE_TOUCH_FAIL;
    }
    close(fd);
    return ZQNET_SUCCESS;
}
