// Sessions, stations and desktops. A process carries its session and desktop
// in its environment (include/kv/machine_session.h): the host sets them for
// the programs it starts and every child keeps them, so a program never
// leaves its session; the desktop decides the X display the program draws on.
#include "internal/sessions.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <kv/machine_session.h>
#include <win32/session.h>
#include <win32/wtext.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "internal/handles.h"
#include "internal/machine_config.h"

namespace kvw {

namespace {

// Every thread's desktop and the process's station are reported with these two fixed handle
// values, and GetUserObjectInformationA accepts only these two.
const HDESK kDesktopHandle = reinterpret_cast<HDESK>(static_cast<uintptr_t>(0x7ffe0010));
const HWINSTA kStationHandle = reinterpret_cast<HWINSTA>(static_cast<uintptr_t>(0x7ffe0014));

// An unset variable comes back as an empty string, so callers cannot tell unset from set-to-empty
// and treat both as "none".
std::string Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

// The caller's own desktop in "station\desktop" form, falling back to KV_INTERACTIVE_DESKTOP when
// the environment names none.
std::string OwnDesktop() {
    std::string desktop = Env(KV_DESKTOP_ENV);
    return desktop.empty() ? KV_INTERACTIVE_DESKTOP : desktop;
}

// The part before the first backslash. A bare name counts as being on WinSta0: "Winlogon" gives
// "WinSta0", and "Service-0x1-2$\Default" gives "Service-0x1-2$".
std::string StationOf(const std::string& desktop) {
    size_t slash = desktop.find('\\');
    return slash == std::string::npos ? "WinSta0" : desktop.substr(0, slash);
}

// The part after the first backslash, or the whole name when it has none.
std::string DesktopNameOf(const std::string& desktop) {
    size_t slash = desktop.find('\\');
    return slash == std::string::npos ? desktop : desktop.substr(slash + 1);
}

// ASCII case-insensitive equality. The size check comes first so that strncasecmp cannot accept a
// prefix such as "winsta" for "WinSta0".
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Erases every "NAME=..." entry, duplicates included. An entry that only begins with the name,
// such as "NAMEX=1", stays.
void Remove(std::vector<std::string>& env, const std::string& name) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// An invisible station of its own, named as Windows names a logon's station.
std::string NewInvisibleDesktop() {
    // One counter is shared by all threads, so names stay distinct within a process. The
    // pre-increment makes the first name use 1: process 500 (0x1f4) first gets
    // "Service-0x1f4-1$\Default".
    static std::atomic<uint32_t> made{0};
    char name[64];
    snprintf(name, sizeof name, "Service-0x%x-%x$\\Default", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(++made));
    return name;
}

}  // namespace

// Maps a session and desktop to the DISPLAY a program there uses, read from the "Display"
// settings. *known is false only outside any session on WinSta0, and then the caller leaves
// DISPLAY as inherited. For example, session "1" on "WinSta0\Default" gives
// Setting("Display","Console"), and session "0" on the services station gives
// Setting("Display","Session0"). Any other station gives "" with *known true, which means DISPLAY
// is removed.
std::string DisplayOfDesktop(const std::string& session, const std::string& desktop, bool* known) {
    const std::string station = StationOf(desktop);
    const bool interactive = SameName(station, "WinSta0");
    const bool services = SameName(station, "Service-0x0-3e7$");
    *known = true;
    if (session.empty()) {
        *known = !interactive;  // outside any session the interactive station keeps DISPLAY
        return "";
    }
    if (session == "0") {
        return interactive || services ? Setting("Display", "Session0") : "";
    }
    return interactive ? Setting("Display", "Console") : "";
}

void ApplySessionEnvironment(std::vector<std::string>& env, const STARTUPINFOW* startupInfo,
                             bool asAccount) {
    // Session, logon and desktop are read from this process's own environment, not from env. A
    // child therefore gets its parent's values whatever the caller's block held.
    const std::string session = Env(KV_SESSION_ENV);
    const LPCWSTR asked = startupInfo != nullptr ? startupInfo->lpDesktop : nullptr;
    std::string desktop = Env(KV_DESKTOP_ENV);
    bool chosen = false;
    // A bare desktop name is placed on the caller's current station: a caller on "WinSta0\Default"
    // asking for "Winlogon" gets "WinSta0\Winlogon". A name that contains a backslash is taken as
    // given.
    if (asked != nullptr && asked[0] != 0) {
        std::string name = kv::ToUtf8(asked);
        desktop = name.find('\\') == std::string::npos
                      ? StationOf(desktop.empty() ? KV_INTERACTIVE_DESKTOP : desktop) + "\\" + name
                      : name;
        chosen = true;
    } else if (asked != nullptr && asAccount) {
        desktop = NewInvisibleDesktop();
        chosen = true;
    }
    const std::string logon = Env(KV_LOGON_ENV);
    // Removing before adding drops any copies the caller's block carried, leaving at most one
    // entry per variable.
    Remove(env, KV_SESSION_ENV);
    Remove(env, KV_LOGON_ENV);
    Remove(env, KV_DESKTOP_ENV);
    Remove(env, KV_SHOW_WINDOW_ENV);
    if (!session.empty()) {
        env.push_back(std::string(KV_SESSION_ENV "=") + session);
    }
    if (!logon.empty()) {
        env.push_back(std::string(KV_LOGON_ENV "=") + logon);
    }
    if (!desktop.empty()) {
        env.push_back(std::string(KV_DESKTOP_ENV "=") + desktop);
    }
    // DISPLAY is changed only when a desktop was asked for or the program is in a session.
    // Otherwise the block keeps whatever DISPLAY it has.
    if (chosen || !session.empty()) {
        bool known = false;
        std::string display = DisplayOfDesktop(session, desktop, &known);
        if (known) {
            Remove(env, "DISPLAY");
            if (!display.empty()) {
                env.push_back("DISPLAY=" + display);
            }
        }
    }
    // The show-window request travels as a decimal number, which GetStartupInfoW parses back into
    // wShowWindow.
    if (startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESHOWWINDOW) != 0) {
        env.push_back(std::string(KV_SHOW_WINDOW_ENV "=") +
                      std::to_string(startupInfo->wShowWindow));
    }
}

}  // namespace kvw

using namespace kvw;

extern "C" {

HDESK GetThreadDesktop(DWORD threadId) {
    // The id must exist under /proc/self/task, so only this process's threads are accepted, and
    // all of them get the same desktop handle.
    std::string task = "/proc/self/task/" + std::to_string(threadId);
    if (threadId == 0 || access(task.c_str(), F_OK) != 0) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HDESK>(nullptr));
    }
    return kDesktopHandle;
}

HWINSTA GetProcessWindowStation(void) {
    return kStationHandle;
}

BOOL GetUserObjectInformationA(HANDLE object, int index, LPVOID info, DWORD length,
                               LPDWORD needed) {
    if (object != kDesktopHandle && object != kStationHandle) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (index != UOI_NAME) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const std::string desktop = OwnDesktop();
    const std::string name = object == kDesktopHandle ? DesktopNameOf(desktop) : StationOf(desktop);
    // The size counts the terminating NUL: with "WinSta0\Default", the desktop handle gives
    // "Default" and 8, and the station handle gives "WinSta0" and 8. *needed is set before the
    // buffer check, so one call with no buffer reports the size.
    const DWORD size = static_cast<DWORD>(name.size() + 1);
    if (needed != nullptr) {
        *needed = size;
    }
    if (info == nullptr || length < size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    memcpy(info, name.c_str(), size);
    return TRUE;
}

// The desktop string is built on the first call only, so later changes to the desktop variable are
// not seen. All other fields are zeroed except cb, and dwFlags and wShowWindow when the
// show-window variable is set.
void GetStartupInfoW(LPSTARTUPINFOW info) {
    if (info == nullptr) {
        return;
    }
    // The strings live as long as the process, as Windows keeps them.
    static const std::u16string* desktop = new std::u16string(kv::ToUtf16(OwnDesktop()));
    memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    info->lpDesktop = const_cast<LPWSTR>(desktop->c_str());
    const std::string show = Env(KV_SHOW_WINDOW_ENV);
    if (!show.empty()) {
        info->dwFlags |= STARTF_USESHOWWINDOW;
        info->wShowWindow = static_cast<WORD>(strtoul(show.c_str(), nullptr, 10));
    }
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    if (sessionId == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::string session;
    // Id 0 and the caller's own id use the local environment. Any other id reads
    // /proc/<id>/environ, a NUL-separated block.
    if (processId == 0 || processId == static_cast<DWORD>(getpid())) {
        session = Env(KV_SESSION_ENV);
    } else {
        std::ifstream in("/proc/" + std::to_string(processId) + "/environ", std::ios::binary);
        if (!in) {
            // EACCES becomes ERROR_ACCESS_DENIED. Any other failure to open, a missing process
            // included, becomes ERROR_INVALID_PARAMETER.
            return Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER, FALSE);
        }
        std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string prefix = KV_SESSION_ENV "=";
        // If the variable appears more than once, the last entry wins. A block without a final NUL
        // still yields its last entry, because end falls back to the block size.
        for (size_t at = 0; at < block.size();) {
            size_t end = block.find('\0', at);
            end = end == std::string::npos ? block.size() : end;
            if (block.compare(at, prefix.size(), prefix) == 0) {
                session = block.substr(at + prefix.size(), end - at - prefix.size());
            }
            at = end + 1;
        }
    }
    // A process outside any logon (a program run from the host's console) is
    // counted with the services.
    *sessionId = static_cast<DWORD>(strtoul(session.c_str(), nullptr, 10));
    return TRUE;
}

}  // extern "C"
