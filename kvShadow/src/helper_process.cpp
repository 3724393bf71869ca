#include "helper_process.h"

#include "helper_choice.h"

namespace kvshadow {

namespace {

constexpr size_t kCommandLineChars = 2 * MAX_PATH;

bool IsProgramFile(const WCHAR* path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The folder part of a path, without its trailing separator.
bool FolderOf(const WCHAR* path, WCHAR* folder, size_t capacity) {
    const WCHAR* slash = KvWcsRChr(path, u'\\');
    const WCHAR* forward = KvWcsRChr(path, u'/');
    if (forward != nullptr && (slash == nullptr || forward > slash)) {
        slash = forward;
    }
    if (slash == nullptr) {
        return false;
    }
    size_t length = static_cast<size_t>(slash - path);
    if (length + 1 > capacity) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        folder[i] = path[i];
    }
    folder[length] = u'\0';
    return true;
}

bool TryFolder(const WCHAR* folder, const WCHAR* program, WCHAR* path, size_t capacity) {
    int length = KvFormatW(path, capacity, u"%s\\%s", folder, program);
    return length > 0 && static_cast<size_t>(length) < capacity && IsProgramFile(path);
}

}  // namespace

bool FindHelperProgram(const WCHAR* program, WCHAR* path, size_t capacity) {
    WCHAR self[MAX_PATH] = {};
    WCHAR folder[MAX_PATH] = {};
    DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (selfLength > 0 && selfLength < MAX_PATH && FolderOf(self, folder, MAX_PATH) &&
        TryFolder(folder, program, path, capacity)) {
        return true;
    }
    WCHAR systemRoot[MAX_PATH] = {};
    DWORD rootLength = GetEnvironmentVariableW(u"SystemRoot", systemRoot, MAX_PATH);
    if (rootLength > 0 && rootLength < MAX_PATH) {
        WCHAR system32[MAX_PATH] = {};
        int length = KvFormatW(system32, MAX_PATH, u"%s\\System32", systemRoot);
        if (length > 0 && length < static_cast<int>(MAX_PATH) &&
            TryFolder(system32, program, path, capacity)) {
            return true;
        }
        if (TryFolder(systemRoot, program, path, capacity)) {
            return true;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
}

bool StartHelper(const WCHAR* program, UINT32 noAsrBcd, UINT32 verbose,
                 PROCESS_INFORMATION* process) {
    WCHAR applicationPath[MAX_PATH] = {};
    if (!FindHelperProgram(program, applicationPath, MAX_PATH)) {
        return false;
    }
    WCHAR commandLine[kCommandLineChars] = {};
    if (!BuildHelperCommandLine(commandLine, kCommandLineChars, program, noAsrBcd)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    DWORD flags = verbose != 0 ? 0u : CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS;
    *process = PROCESS_INFORMATION{};
    return CreateProcessW(applicationPath, commandLine, nullptr, nullptr, FALSE, flags, nullptr,
                          nullptr, &startup, process) != FALSE;
}

}  // namespace kvshadow
