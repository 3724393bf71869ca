// RunScript: a pre/post script through "cmd.exe /c" of the system folder.
#include "run_script.h"

#include "script_rules.h"
#include "service_log.h"

#include <kv/service_codes.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wformat.h>
#include <win32/wtext.h>

namespace kvws {

namespace {

constexpr size_t kCommandChars = 512;

// "cmd.exe" of the system folder, as a path: a bare "cmd.exe" would also be
// looked for in the service's own folder and the current folder.
bool SystemInterpreter(WCHAR* path, size_t capacity) {
    WCHAR folder[kCommandChars];
    const UINT length = GetSystemDirectoryW(folder, kCommandChars);
    if (length == 0 || length >= kCommandChars) {
        return false;
    }
    const int written = KvFormatW(path, capacity, u"%s\\cmd.exe", folder);
    return written > 0 && static_cast<size_t>(written) < capacity;
}

const char* VerdictText(ScriptVerdict verdict) {
    switch (verdict) {
        case ScriptVerdict::kMissing:
            return "missing";
        case ScriptVerdict::kNotRegular:
            return "not a regular file";
        case ScriptVerdict::kWrongOwner:
            return "owned by another account";
        case ScriptVerdict::kOpenToWrite:
            return "writable by others";
        default:
            return "runnable";
    }
}

}  // namespace

DWORD RunScript(const WCHAR* scriptPath, DWORD* exitCode, HANDLE exitEvent) {
    if (scriptPath == nullptr || scriptPath[0] == 0 || exitCode == nullptr) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    *exitCode = 0;
    char native[kCommandChars];
    if (KvNativePath(scriptPath, native, sizeof native) != 0) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    ScriptVerdict verdict = CheckScriptFile(native, geteuid());
    if (verdict != ScriptVerdict::kRunnable) {
        LogLine(u"RunScript: %s - %hs", scriptPath, VerdictText(verdict));
        return KVWERR_SCRIPT_LAUNCH;
    }
    WCHAR interpreter[kCommandChars];
    if (!SystemInterpreter(interpreter, kCommandChars)) {
        LogLine(u"RunScript: no system folder");
        return KVWERR_SCRIPT_LAUNCH;
    }
    WCHAR commandLine[kCommandChars];
    const int length = KvFormatW(commandLine, kCommandChars, u"cmd.exe /c \"%hs\"", native);
    if (length < 0 || static_cast<size_t>(length) >= kCommandChars) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(interpreter, commandLine, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                        &process)) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    HANDLE waits[2] = {process.hProcess, exitEvent};
    const DWORD waitCount = exitEvent != nullptr && exitEvent != INVALID_HANDLE_VALUE ? 2 : 1;
    DWORD waited = WaitForMultipleObjects(waitCount, waits, FALSE, kScriptTimeLimitMs);
    DWORD result = 0;
    if (waited != WAIT_OBJECT_0) {
        if (waited == WAIT_OBJECT_0 + 1) {
            SetEvent(exitEvent);  // the thread's own wait takes the request
        } else if (waited == WAIT_TIMEOUT) {
            LogLine(u"RunScript: %s - time limit", scriptPath);
        }
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        result = KVWERR_SCRIPT_LAUNCH;
    } else if (!GetExitCodeProcess(process.hProcess, exitCode)) {
        result = KVWERR_SCRIPT_LAUNCH;
    }
    CloseHandle(process.hProcess);
    if (process.hThread != nullptr && process.hThread != INVALID_HANDLE_VALUE) {
        CloseHandle(process.hThread);
    }
    return result;
}

}  // namespace kvws
