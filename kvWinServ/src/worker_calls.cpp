/*
 * Sends live commands with the globals' key path, keeps one-shot values in table winserv and
 * uploads the pre/post flag. It also pauses on a worker's exit or cancel event, and looks a
 * process id up in the system's process list.
 */
#include "worker_calls.h"

#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"

#include <kvNetLink.h>
#include <win32/windows.h>

namespace kvws {

namespace {
constexpr const WCHAR* kPrePostFlag = u"prepost.flag";
constexpr DWORD kMaxProcessIds = 1024;
}  // namespace

DWORD LiveCommand(const DbConfigRow& config, const WCHAR* word) {
    return ZQNET_net_livecmd(Globals().keyPath, config.server, config.client, config.cid, word);
}

bool WinservValuePresent(const WCHAR* name) {
    return ZQSDB_getprivate(Globals().db, ZQSDB_TABLE_WINSERV, name, nullptr) == ZQSDB_SUCCESS;
}

DWORD SetWinservValue(const WCHAR* name) {
    return ZQSDB_setprivate(Globals().db, ZQSDB_TABLE_WINSERV, name, u"Y");
}

void DeleteWinservValue(const WCHAR* name) {
    ZQSDB_setprivate(Globals().db, ZQSDB_TABLE_WINSERV, name, nullptr);
}

void UploadPrePostFlag(const DbConfigRow& config, const WCHAR* logPrefix) {
    ServiceGlobals& g = Globals();
    std::u16string path = DataFile(kPrePostFlag);
    // Touched locally so that mkimg has a file to upload; it is deleted only after a successful
    // upload.
    ZQNET_ftouch(path.c_str());
    DWORD sent = ZQNET_mkimg(g.transferKey, config.server, config.client, config.cid, g.dataFolder,
                             kPrePostFlag);
    if (sent == ZQNET_SUCCESS) {
        DeleteFileW(path.c_str());
    } else {
        LogLine(u"%s: mkimg_flag %s - %s", logPrefix, kPrePostFlag, NetCodeName(sent).c_str());
    }
}

bool PauseUnlessExit(HANDLE exitEvent, DWORD milliseconds) {
    if (WaitForSingleObject(exitEvent, milliseconds) == WAIT_OBJECT_0) {
        // Setting it again matters for the workers' auto-reset events, whose signal this wait has
        // just taken.
        SetEvent(exitEvent);
        return true;
    }
    return false;
}

PauseEnd PauseUnlessExitOrCancel(HANDLE exitEvent, HANDLE cancelEvent, DWORD milliseconds) {
    const HANDLE requests[] = {exitEvent, cancelEvent};
    // With both set, the lowest index is reported, which is why the exit request comes first.
    switch (WaitForMultipleObjects(2, requests, FALSE, milliseconds)) {
        case WAIT_OBJECT_0:
            SetEvent(exitEvent);
            return PauseEnd::kExit;
        case WAIT_OBJECT_0 + 1:
            SetEvent(cancelEvent);
            return PauseEnd::kCancel;
        // A timeout and a failed wait both end as kTimeUp.
        default:
            return PauseEnd::kTimeUp;
    }
}

int IsProcessAlive(DWORD processId) {
    // Kept static per thread, off the stack; only the first 1024 ids listed are checked.
    static thread_local DWORD ids[kMaxProcessIds];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) {
        return -1;
    }
    // bytes counts the filled part, so 400 bytes compares 100 ids.
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        if (ids[i] == processId) {
            return 1;
        }
    }
    return 0;
}

}  // namespace kvws
