/*
 * Starts the helper program by trying a fixed list of folders in turn: the running program's
 * folder, the system folder and then the Windows folder. Each candidate full path goes straight to
 * CreateProcessW. A missing file moves on to the next folder, any other failure stops the search,
 * and the last error is left for the caller.
 */
#include "helper_process.h"

#include "helper_choice.h"

#include <vector>

namespace kvshadow {

namespace {

constexpr size_t kCommandLineChars = 2 * MAX_PATH;

using Folder = std::u16string;

// The folder part of a path, without its trailing separator.
bool FolderOf(const WCHAR* path, Folder& folder) {
    const WCHAR* slash = KvWcsRChr(path, u'\\');
    const WCHAR* forward = KvWcsRChr(path, u'/');
    // Takes whichever separator comes last, so "C:\a/b\x.exe" gives "C:\a/b".
    if (forward != nullptr && (slash == nullptr || forward > slash)) {
        slash = forward;
    }
    if (slash == nullptr) {
        return false;
    }
    folder.assign(path, static_cast<size_t>(slash - path));
    return true;
}

std::vector<Folder> HelperFolders() {
    std::vector<Folder> folders;
    WCHAR self[MAX_PATH] = {};
    DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    Folder own;
    // A length of MAX_PATH means the name was cut, so that folder is left out.
    if (selfLength > 0 && selfLength < MAX_PATH && FolderOf(self, own)) {
        folders.push_back(own);
    }
    WCHAR system[MAX_PATH] = {};
    UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    if (systemLength > 0 && systemLength < MAX_PATH) {
        folders.push_back(Folder(system));
    }
    WCHAR windows[MAX_PATH] = {};
    UINT windowsLength = GetWindowsDirectoryW(windows, MAX_PATH);
    if (windowsLength > 0 && windowsLength < MAX_PATH) {
        folders.push_back(Folder(windows));
    }
    return folders;
}

bool IsMissingProgram(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool StartHelper(const WCHAR* program, UINT32 noAsrBcd, UINT32 verbose,
                 PROCESS_INFORMATION* process) {
    // A writable local buffer, since CreateProcessW may change the command line it is given.
    WCHAR commandLine[kCommandLineChars] = {};
    if (!BuildHelperCommandLine(commandLine, kCommandLineChars, program, noAsrBcd)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // A zero verbose hides the helper's console window.
    DWORD flags = verbose != 0 ? 0u : CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS;
    // Reported when no folder yields a path that fits.
    DWORD error = ERROR_FILE_NOT_FOUND;
    // Starting from a full path is also the test of whether the program is
    // there: no gap between looking and starting.
    for (const Folder& folder : HelperFolders()) {
        WCHAR applicationPath[MAX_PATH] = {};
        int length = KvFormatW(applicationPath, MAX_PATH, u"%s\\%s", folder.c_str(), program);
        if (length <= 0 || length >= static_cast<int>(MAX_PATH)) {
            continue;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        *process = PROCESS_INFORMATION{};
        if (CreateProcessW(applicationPath, commandLine, nullptr, nullptr, FALSE, flags, nullptr,
                           nullptr, &startup, process)) {
            return true;
        }
        error = GetLastError();
        if (!IsMissingProgram(error)) {
            break;
        }
    }
    SetLastError(error);
    return false;
}

}  // namespace kvshadow
