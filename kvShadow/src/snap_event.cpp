#include "snap_event.h"

#include <kv/snap_data_file.h>

namespace kvshadow {

namespace {

constexpr const WCHAR* kSystemAndAdministrators = u"D:(A;;GA;;;SY)(A;;GA;;;BA)";
// How long an earlier helper gets to release its shadow copies and exit.
constexpr DWORD kStaleEventGraceMs = 30000;
constexpr DWORD kStaleEventPollMs = 100;

bool EventExists() {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, KV_SNAP_EVENT_NAME);
    if (event != nullptr) {
        CloseHandle(event);
        return true;
    }
    // Only a name that is gone counts as gone; a refused open means it stands.
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Sets a left-over event once and waits for its last holder to close it.
bool ReleaseStaleEvent() {
    HANDLE stale = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KV_SNAP_EVENT_NAME);
    if (stale == nullptr) {
        return !EventExists();
    }
    SetEvent(stale);
    CloseHandle(stale);
    for (DWORD waited = 0; waited < kStaleEventGraceMs; waited += kStaleEventPollMs) {
        if (!EventExists()) {
            return true;
        }
        Sleep(kStaleEventPollMs);
    }
    return !EventExists();
}

}  // namespace

HANDLE CreateSnapEvent() {
    if (!ReleaseStaleEvent()) {
        return nullptr;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kSystemAndAdministrators, SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    HANDLE event = CreateEventW(&security, FALSE, FALSE, KV_SNAP_EVENT_NAME);
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (event != nullptr && error == ERROR_ALREADY_EXISTS) {
        // Someone else made it in the meantime: never share a signal with them.
        CloseHandle(event);
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    return event;
}

}  // namespace kvshadow
