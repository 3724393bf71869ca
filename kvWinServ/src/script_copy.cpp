/*
 * Makes the service-only run folder and a script's copy in it. PrepareScriptRunFolder comes first:
 * it creates the folder under the common application data folder with the descriptor kServiceOnly,
 * or accepts an existing one only when IsServiceOnlyFolder approves it, and hands back its path.
 * CopyScriptForRun then writes a new file there with the same descriptor from the already open
 * script handle, in kCopyChunk pieces from offset 0, and removes the copy on any failure.
 */
#include "script_copy.h"

#include "script_rules.h"

#include <win32/file.h>
#include <win32/security.h>
#include <win32/shell.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <vector>

namespace kvws {

namespace {

constexpr const WCHAR* kRunFolderName = u"KorvaneScripts";
constexpr const WCHAR* kServiceOnly = u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
constexpr DWORD kCopyChunk = 65536;

// Security attributes for LocalSystem and the administrators only.
class ServiceOnlySecurity {
public:
    // A failed conversion leaves descriptor_ null and ok_ false; both callers check Ok() before
    // using Attributes(), so no file or folder is made with a default descriptor.
    ServiceOnlySecurity() {
        ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceOnly, SDDL_REVISION_1,
                                                                   &descriptor_, nullptr) != FALSE;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~ServiceOnlySecurity() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    ServiceOnlySecurity(const ServiceOnlySecurity&) = delete;
    ServiceOnlySecurity& operator=(const ServiceOnlySecurity&) = delete;
    bool Ok() const { return ok_; }
    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

bool FolderIsServiceOnly(const WCHAR* folder) {
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder; FILE_FLAG_OPEN_REPARSE_POINT
    // opens a junction or link as itself, so IsServiceOnlyFolder sees the reparse attribute rather
    // than the target.
    HANDLE handle = CreateFileW(folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool serviceOnly = IsServiceOnlyFolder(handle);
    CloseHandle(handle);
    return serviceOnly;
}

bool CopyContent(HANDLE from, HANDLE to) {
    LARGE_INTEGER start{};
    // The handle's position is not assumed: it is reset to 0 so the copy always holds the whole
    // file, whatever was read before.
    if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) {
        return false;
    }
    std::vector<BYTE> chunk(kCopyChunk);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(from, chunk.data(), kCopyChunk, &read, nullptr)) {
            return false;
        }
        if (read == 0) {
            return true;
        }
        DWORD written = 0;
        if (!WriteFile(to, chunk.data(), read, &written, nullptr) || written != read) {
            return false;
        }
    }
}

}  // namespace

DWORD PrepareScriptRunFolder(WCHAR* folder, size_t capacity) {
    WCHAR path[MAX_PATH] = {};
    if (capacity == 0 ||
        FAILED(
            SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)) ||
        !PathAppendW(path, kRunFolderName)) {
        return ERROR_PATH_NOT_FOUND;
    }
    ServiceOnlySecurity security;
    if (!security.Ok()) {
        return ERROR_INVALID_PARAMETER;
    }
    // For a folder that already exists, CreateDirectoryW applies no descriptor, which is why the
    // next check looks at the existing folder's owner and writers.
    if (!CreateDirectoryW(path, security.Attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError();
    }
    // One that was there already must be the service's own, unchanged.
    if (!FolderIsServiceOnly(path)) {
        return ERROR_ACCESS_DENIED;
    }
    if (KvWcsCopy(folder, capacity, path) != 0) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return 0;
}

DWORD CopyScriptForRun(HANDLE script, const WCHAR* runFolder, const WCHAR* name, WCHAR* copyPath,
                       size_t capacity) {
    WCHAR path[MAX_PATH] = {};
    if (KvWcsCopy(path, MAX_PATH, runFolder) != 0 || !PathAppendW(path, name)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    ServiceOnlySecurity security;
    if (!security.Ok()) {
        return ERROR_INVALID_PARAMETER;
    }
    // A copy left by an earlier run, such as one kept for a script still running, is removed so
    // CREATE_NEW can succeed; if it cannot be removed, CREATE_NEW fails and its error is returned.
    DeleteFileW(path);
    HANDLE copy = CreateFileW(path, GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD result = CopyContent(script, copy) ? 0 : ERROR_READ_FAULT;
    if (!CloseHandle(copy) && result == 0) {
        result = ERROR_WRITE_FAULT;
    }
    if (result == 0 && KvWcsCopy(copyPath, capacity, path) != 0) {
        result = ERROR_FILENAME_EXCED_RANGE;
    }
    if (result != 0) {
        DeleteFileW(path);
        return result;
    }
    return 0;
}

}  // namespace kvws
