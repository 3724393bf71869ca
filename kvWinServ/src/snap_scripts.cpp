#include "snap_scripts.h"

#include "run_script.h"
#include "service_globals.h"
#include "service_log.h"

#include <win32/windows.h>

#include <algorithm>
#include <mutex>

namespace kvws {

namespace {

std::mutex g_leftRunningLock;
HANDLE g_preLeftRunning = nullptr;  // the pre script's process, owned

void KeepPreLeftRunning(HANDLE process) {
    std::lock_guard<std::mutex> lock(g_leftRunningLock);
    if (g_preLeftRunning != nullptr) {
        CloseHandle(g_preLeftRunning);
    }
    g_preLeftRunning = process;
}

HANDLE TakePreLeftRunning() {
    std::lock_guard<std::mutex> lock(g_leftRunningLock);
    HANDLE process = g_preLeftRunning;
    g_preLeftRunning = nullptr;
    return process;
}

// The log lines of a script that ran; true when it ended with 0.
bool LogScriptEnd(const WCHAR* which, DWORD ran, DWORD exitCode) {
    if (ran != 0) {
        LogLine(u"MakeSnap_%s: Script_Launch Err: %u", which, ran);
        return false;
    }
    if (exitCode != 0) {
        LogLine(u"MakeSnap_%s: Script_EXE Err: %d", which, static_cast<int>(exitCode));
        return false;
    }
    LogLine(u"MakeSnap_%s: End", which);
    return true;
}

bool ScriptExists(const WCHAR* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool RunPreScript(HANDLE stopEvent, bool* heldBack) {
    *heldBack = false;
    const WCHAR* path = Globals().preScript;
    if (!ScriptExists(path)) {
        return false;
    }
    LogLine(u"MakeSnap_PreScr: Start");
    DWORD exitCode = 0;
    HeldScriptRun held;
    const DWORD ran = RunHeldScript(path, &exitCode, stopEvent, &held);
    *heldBack = held.heldBack;
    if (held.runningOn != nullptr) {
        KeepPreLeftRunning(held.runningOn);
    }
    return LogScriptEnd(u"PreScr", ran, exitCode);
}

// A stop never ends it: once the stop's limit is nearly spent (stopEvent) the
// wait for it ends and it runs on by itself.
bool RunPostScript(HANDLE stopEvent) {
    const WCHAR* path = Globals().postScript;
    if (!ScriptExists(path)) {
        return false;
    }
    LogLine(u"MakeSnap_PostScr: Start");
    DWORD exitCode = 0;
    const DWORD ran = RunScript(path, &exitCode, stopEvent);
    return LogScriptEnd(u"PostScr", ran, exitCode);
}

void FollowPreScriptLeftRunning(ULONGLONG limitEnd, const std::function<void()>& stillStopping) {
    HANDLE process = TakePreLeftRunning();
    if (process == nullptr) {
        return;
    }
    const DWORD slice = 1000;
    DWORD waited = WAIT_TIMEOUT;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = limitEnd > now ? static_cast<DWORD>(limitEnd - now) : 0;
        waited = WaitForSingleObject(process, std::min(slice, left));
        if (waited != WAIT_TIMEOUT || left <= slice) {
            break;
        }
        if (stillStopping) {
            stillStopping();
        }
    }
    DWORD exitCode = 0;
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &exitCode);
    CloseHandle(process);
    if (!ended) {
        return;  // still running at the end of the stop's limit: no post script follows
    }
    // The pre script succeeded after all: its post script follows, whatever
    // became of the snapshot.
    if (LogScriptEnd(u"PreScr", 0, exitCode)) {
        RunPostScript(Globals().snapshotStop);
    }
}

}  // namespace kvws
