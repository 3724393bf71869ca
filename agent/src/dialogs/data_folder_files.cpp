/*
 * Builds the full path of a file in the working folder by joining the current directory, a
 * backslash and the name in a fixed-size wide buffer. The removal function builds the same path
 * and deletes the file there.
 */
#include "data_folder_files.h"

#include <win32/file.h>

#include <string>

namespace kvagent {

bool DataFolderFile(const WCHAR* name, WideBuffer& path) {
    // Zeroes the buffer first. On failure it stays empty; on success the path is null-terminated,
    // because copy writes no terminator.
    for (WCHAR& unit : path) {
        unit = 0;
    }
    WCHAR folder[kWideBufferChars] = {};
    const DWORD length = GetCurrentDirectoryW(kWideBufferChars, folder);
    // A return of 0 means failure. A value at or above the buffer size means the folder did not
    // fit.
    if (length == 0 || length >= kWideBufferChars) {
        return false;
    }
    std::u16string joined(reinterpret_cast<const char16_t*>(folder), length);
    joined += u'\\';
    joined += reinterpret_cast<const char16_t*>(name);
    // Uses >= so that one unit is always left for the terminating null.
    if (joined.size() >= kWideBufferChars) {
        return false;
    }
    joined.copy(reinterpret_cast<char16_t*>(path), joined.size());
    return true;
}

bool RemoveDataFolderFile(const WCHAR* name) {
    WideBuffer path;
    return DataFolderFile(name, path) && DeleteFileW(path) != FALSE;
}

}  // namespace kvagent
