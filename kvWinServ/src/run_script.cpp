// RunScript: a pre/post script through "cmd.exe /c" of the system folder. The
// script is opened once; the checks look at that open file and the copy that
// runs is read through it, so a name swapped after the check runs nothing.
#include "run_script.h"

#include "script_copy.h"
#include "script_rules.h"
#include "service_log.h"

#include <kv/service_codes.h>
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

void (*g_afterCheckHook)(void*) = nullptr;
void* g_afterCheckContext = nullptr;

// The last part of the script's path: the copy keeps the script's own name.
const WCHAR* FileNameOf(const WCHAR* path) {
    const WCHAR* name = path;
    for (const WCHAR* c = path; *c != 0; ++c) {
        if (*c == u'\\' || *c == u'/') {
            name = c + 1;
        }
    }
    return name;
}

// Opens the script for reading, a link as itself, so that the checks see it.
HANDLE OpenScript(const WCHAR* scriptPath) {
    return CreateFileW(scriptPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Checks the script through its handle and copies it from there into the run
// folder; 0 with the copy's path.
DWORD CheckAndCopy(const WCHAR* scriptPath, WCHAR* copyPath, size_t capacity) {
    const WCHAR* name = FileNameOf(scriptPath);
    if (name[0] == 0) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    HANDLE script = OpenScript(scriptPath);
    ScriptVerdict verdict = CheckScriptFile(script);
    if (verdict != ScriptVerdict::kRunnable) {
        if (script != INVALID_HANDLE_VALUE) {
            CloseHandle(script);
        }
        LogLine(u"RunScript: %s - %hs", scriptPath, VerdictText(verdict));
        return KVWERR_SCRIPT_LAUNCH;
    }
    if (g_afterCheckHook != nullptr) {
        g_afterCheckHook(g_afterCheckContext);
    }
    WCHAR folder[kCommandChars];
    DWORD result = PrepareScriptRunFolder(folder, kCommandChars);
    if (result != 0) {
        LogLine(u"RunScript: no service-only folder to run from - %u", result);
    } else if ((result = CopyScriptForRun(script, folder, name, copyPath, capacity)) != 0) {
        LogLine(u"RunScript: %s - copy failed - %u", scriptPath, result);
    }
    CloseHandle(script);
    return result == 0 ? 0 : KVWERR_SCRIPT_LAUNCH;
}

bool IsSet(HANDLE event) {
    return event != nullptr && event != INVALID_HANDLE_VALUE &&
           WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Starts the interpreter on the copy and waits for it. leftRunning: the stop
// ended the wait while the script ran on (it still reads the copy). With
// `held`, a set event keeps the script from starting, and a script the event
// leaves running is handed back there.
DWORD RunCopy(const WCHAR* scriptPath, const char* native, DWORD* exitCode, HANDLE stopEvent,
              bool* leftRunning, HeldScriptRun* held) {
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
    if (held != nullptr && IsSet(stopEvent)) {
        // The stop ended the work it lets run on while the script was checked
        // and copied: nothing would wait for it nor follow it now.
        LogLine(u"RunScript: %s - stop limit", scriptPath);
        held->heldBack = true;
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
    HANDLE waits[2] = {process.hProcess, stopEvent};
    const DWORD waitCount = stopEvent != nullptr && stopEvent != INVALID_HANDLE_VALUE ? 2 : 1;
    DWORD waited = WaitForMultipleObjects(waitCount, waits, FALSE, kScriptTimeLimitMs);
    DWORD result = 0;
    if (waited == WAIT_OBJECT_0 + 1) {
        // The stop no longer waits for it, but never ends it: a pre script
        // that paused an application, or the post script that lets it go on,
        // runs to its own end.
        SetEvent(stopEvent);  // left set for whoever else watches it
        LogLine(u"RunScript: %s - stop limit", scriptPath);
        *leftRunning = true;
        result = KVWERR_SCRIPT_LAUNCH;
        if (held != nullptr) {
            held->runningOn = process.hProcess;
            process.hProcess = nullptr;
        }
    } else if (waited != WAIT_OBJECT_0) {
        if (waited == WAIT_TIMEOUT) {
            LogLine(u"RunScript: %s - time limit", scriptPath);
        }
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        result = KVWERR_SCRIPT_LAUNCH;
    } else if (!GetExitCodeProcess(process.hProcess, exitCode)) {
        result = KVWERR_SCRIPT_LAUNCH;
    }
    if (process.hProcess != nullptr) {
        CloseHandle(process.hProcess);
    }
    if (process.hThread != nullptr && process.hThread != INVALID_HANDLE_VALUE) {
        CloseHandle(process.hThread);
    }
    return result;
}

}  // namespace

void SetScriptCheckedHookForTesting(void (*hook)(void* context), void* context) {
    g_afterCheckHook = hook;
    g_afterCheckContext = context;
}

DWORD RunScript(const WCHAR* scriptPath, DWORD* exitCode, HANDLE stopEvent) {
    return RunHeldScript(scriptPath, exitCode, stopEvent, nullptr);
}

DWORD RunHeldScript(const WCHAR* scriptPath, DWORD* exitCode, HANDLE stopEvent,
                    HeldScriptRun* held) {
    if (scriptPath == nullptr || scriptPath[0] == 0 || exitCode == nullptr) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    *exitCode = 0;
    WCHAR copyPath[kCommandChars];
    if (CheckAndCopy(scriptPath, copyPath, kCommandChars) != 0) {
        return KVWERR_SCRIPT_LAUNCH;
    }
    char native[kCommandChars];
    DWORD result = KVWERR_SCRIPT_LAUNCH;
    bool leftRunning = false;
    if (KvNativePath(copyPath, native, sizeof native) == 0) {
        result = RunCopy(scriptPath, native, exitCode, stopEvent, &leftRunning, held);
    }
    if (!leftRunning) {
        DeleteFileW(copyPath);  // a copy left for a script that runs on goes with the next run
    }
    return result;
}

}  // namespace kvws
