/*
 * Creates, sets and closes the process's named stop event, whose name carries the process id and
 * whose access comes from a descriptor string. The handle lives in the globals' snapshotStop, and
 * a failed creation only logs, leaving no event stored.
 */
#include "snapshot_stop.h"

#include "service_globals.h"
#include "service_log.h"

#include <kv/snap_stop_event.h>
#include <win32/windows.h>
#include <win32/wformat.h>

namespace kvws {

namespace {

constexpr const WCHAR* kSystemAndAdministrators = u"D:(A;;GA;;;SY)(A;;GA;;;BA)";

}  // namespace

void CreateSnapshotStop() {
    ServiceGlobals& g = Globals();
    // An event from an earlier creation is closed before a new one is made.
    CloseAndClear(g.snapshotStop);
    WCHAR name[KV_SNAP_STOP_EVENT_CHARS] = {};
    KvFormatW(name, KV_SNAP_STOP_EVENT_CHARS, KV_SNAP_STOP_EVENT_FORMAT,
              static_cast<UINT32>(GetCurrentProcessId()));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kSystemAndAdministrators, SDDL_REVISION_1, &descriptor, nullptr)) {
        LogLine(u"INIT: SnapStopEvt - %u", static_cast<unsigned>(GetLastError()));
        return;
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    HANDLE event = CreateEventW(&security, TRUE, FALSE, name);
    // Read before LocalFree, which may change the last error.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (event == nullptr) {
        LogLine(u"INIT: SnapStopEvt - %u", static_cast<unsigned>(error));
        return;
    }
    // One left set by an earlier run in this process no longer applies.
    ResetEvent(event);
    g.snapshotStop = event;
}

void SignalSnapshotStop() {
    HANDLE event = Globals().snapshotStop;
    // Both the invalid value and null mean no event, and then setting it does nothing.
    if (event != INVALID_HANDLE_VALUE && event != nullptr) {
        SetEvent(event);
    }
}

void CloseSnapshotStop() {
    CloseAndClear(Globals().snapshotStop);
}

}  // namespace kvws
