/*
 * Holds the single ServiceGlobals instance in static storage and gives access to it. It also
 * resets the globals, builds data-folder paths and closes handles, keeping the rule that an unset
 * or closed handle reads INVALID_HANDLE_VALUE.
 */
#include "service_globals.h"

#include <string.h>
#include <win32/base.h>
#include <win32/wtext.h>

namespace kvws {

namespace {
ServiceGlobals g_globals;
}

ServiceGlobals& Globals() {
    return g_globals;
}

void ClearGlobals() {
    ServiceGlobals& g = g_globals;
    // Zeroing clears strings, flags and the database handle. Zero is not the none value for
    // handles, so each handle is set to none afterwards, and the VSS helper fields use
    // ZQVSS_NO_HANDLE instead.
    memset(&g, 0, sizeof g);
    g.eventLog = INVALID_HANDLE_VALUE;
    g.snapshotStop = INVALID_HANDLE_VALUE;
    for (auto& disk : g.mapFiles) {
        for (HANDLE& file : disk) {
            file = INVALID_HANDLE_VALUE;
        }
    }
    for (HANDLE& event : g.requestEvents) {
        event = INVALID_HANDLE_VALUE;
    }
    for (HANDLE& event : g.events.started) {
        event = INVALID_HANDLE_VALUE;
    }
    g.events.request = INVALID_HANDLE_VALUE;
    for (HANDLE& event : g.events.backup) {
        event = INVALID_HANDLE_VALUE;
    }
    for (HANDLE& event : g.events.protect) {
        event = INVALID_HANDLE_VALUE;
    }
    g.threads = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    g.vss.HelperThread = ZQVSS_NO_HANDLE;
    g.vss.HelperEvent = ZQVSS_NO_HANDLE;
    g.vss.HelperProcess = ZQVSS_NO_HANDLE;
}

std::u16string DataFile(const WCHAR* name) {
    // For example, folder "D:\Data" and "x.log" give "D:\Data\x.log"; a trailing separator on the
    // folder is not checked.
    std::u16string path(g_globals.dataFolder);
    path += u"\\";
    path += name;
    return path;
}

void CloseAndClear(HANDLE& handle) {
    // 0 is treated like none, since zeroed memory holds 0.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        CloseHandle(handle);
    }
    handle = INVALID_HANDLE_VALUE;
}

}  // namespace kvws
