// The ANSI forms of the process calls (texts in UTF-8), and the program path
// of a process.
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <string>

#include "internal/ansi_text.h"
#include "internal/handles.h"

using namespace kvw;

extern "C" {

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInfo) {
    // The environment block is passed through unconverted, and CREATE_UNICODE_ENVIRONMENT alone
    // decides how it is read. A narrow block is taken as UTF-8 bytes. line.Mutable supplies the
    // writable LPWSTR that CreateProcessW takes.
    WideArg application(applicationName), line(commandLine), folder(currentDirectory);
    WideStartupInfo wide(startupInfo);
    return CreateProcessW(application.Get(), line.Mutable(), processAttributes, threadAttributes,
                          inheritHandles, creationFlags, environment, folder.Get(),
                          startupInfo != nullptr ? wide.Get() : nullptr, processInfo);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(module, path, 4096);
    if (n == 0) {
        return 0;  // its error stands
    }
    // A null buffer is rejected only with a non-zero size. With size 0 nothing is written, and the
    // insufficient-buffer path returns 0.
    if (fileName == nullptr && size > 0) {
        return Fail(ERROR_INVALID_PARAMETER, 0u);
    }
    std::string text = kv::ToUtf8(std::u16string_view(path, n));
    // When the text does not fit, size minus 1 bytes are copied, a terminator is added, and size
    // is returned. For example, size 5 with "/a/b/c" gives "/a/b" and returns 5.
    if (text.size() >= size) {
        if (size > 0) {
            memcpy(fileName, text.data(), size - 1);
            fileName[size - 1] = 0;
        }
        return Fail(ERROR_INSUFFICIENT_BUFFER, size);
    }
    memcpy(fileName, text.c_str(), text.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, LPDWORD size) {
    if (name == nullptr || size == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // GetProcessId gives 0 and sets ERROR_INVALID_HANDLE for a handle that is not a process.
    DWORD pid = GetProcessId(process);
    if (pid == 0) {
        return FALSE;  // ERROR_INVALID_HANDLE
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(pid));
    char buf[4096];
    // readlink does not add a terminator, so the length it returns is used to bound the text.
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n < 0) {
        return Fail(errno == ENOENT ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED, FALSE);
    }
    std::u16string path = kv::ToUtf16(std::string_view(buf, static_cast<size_t>(n)));
    // On input *size is the capacity including the terminator; on success it becomes the length
    // without it. A 10-character path needs *size of at least 11.
    if (path.size() >= *size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    memcpy(name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(path.size());
    return TRUE;
}

}  // extern "C"
