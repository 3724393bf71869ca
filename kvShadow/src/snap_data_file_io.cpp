/*
 * Writes and reads the fixed-size snap data record as one file. Writing deletes any old file and
 * creates a fresh one with an owner-only descriptor; reading opens the existing file. Both succeed
 * only when exactly KV_SNAP_DATA_FILE_BYTES move, and transferred starts at zero, so early
 * failures report zero bytes.
 */
#include "snap_data_file_io.h"

#include <kvShadow.h>
#include <win32/windows.h>

namespace kvshadow {

namespace {

// Full access for the file's owner, nothing inherited, nobody else.
constexpr const WCHAR* kOwnerOnly = u"D:P(A;;FA;;;OW)";

bool RemoveOldFile(const WCHAR* path) {
    if (DeleteFileW(path)) {
        return true;
    }
    DWORD error = GetLastError();
    // A file that is already absent counts as removed.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

UINT32 WriteSnapDataFile(const WCHAR* path, const SnapDataFile& request, DWORD* transferred) {
    *transferred = 0;
    // The old file has to go first because CREATE_NEW fails when anything exists at the path.
    if (!RemoveOldFile(path)) {
        return ZQVSS_CREATE_WDATAFILE64_FAIL;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return ZQVSS_CREATE_WDATAFILE64_FAIL;
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    // CREATE_NEW never opens what already stands at the path, a link included.
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The descriptor is needed only for the create call and is freed right after it, on success or
    // failure.
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        return ZQVSS_CREATE_WDATAFILE64_FAIL;
    }
    BOOL written = WriteFile(file, &request, KV_SNAP_DATA_FILE_BYTES, transferred, nullptr);
    CloseHandle(file);
    if (!written || *transferred != KV_SNAP_DATA_FILE_BYTES) {
        return ZQVSS_WRITE_DATAFILE64_FAIL;
    }
    return ZQVSS_SUCCESS;
}

UINT32 ReadSnapDataFile(const WCHAR* path, SnapDataFile& answer, DWORD* transferred) {
    *transferred = 0;
    HANDLE file =
        CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ZQVSS_CREATE_RDATAFILE64_FAIL;
    }
    BOOL read = ReadFile(file, &answer, KV_SNAP_DATA_FILE_BYTES, transferred, nullptr);
    CloseHandle(file);
    // A short file leaves answer partly filled and returns the read error.
    if (!read || *transferred != KV_SNAP_DATA_FILE_BYTES) {
        return ZQVSS_READ_DATAFILE64_FAIL;
    }
    return ZQVSS_SUCCESS;
}

}  // namespace kvshadow
