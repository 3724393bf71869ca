// Shutdown requests, checked for the shutdown privilege and sent to the machine host.
#include <kv/winsim_protocol.h>
#include <string.h>
#include <win32/windows.h>

#include <string>
#include <vector>

#include "internal/host_object.h"

using namespace kvw;

extern "C" {

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    // A log-off needs no privilege: it ends the caller's own session.
    const bool logoff = (flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) == 0;
    if (!logoff && !KvPrivilegeEnabled(19)) {  // SeShutdownPrivilege
        return Fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    }
    // The request carries the flags, the reason and an empty message. A nonzero host status
    // becomes the last error.
    wire::WireWriter w;
    w.U32(flags);
    w.U32(reason);
    w.Str(u"", 0);
    DWORD status = HostCall(KV_WS_SYS_SHUTDOWN, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

// The machine name and timeout are not used. Only the reboot and force choices become EWX flags,
// and the privilege is always required here.
BOOL InitiateSystemShutdownExW(LPWSTR, LPWSTR message, DWORD, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason) {
    if (!KvPrivilegeEnabled(19)) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    }
    wire::WireWriter w;
    w.U32((rebootAfterShutdown ? EWX_REBOOT : EWX_SHUTDOWN) | (forceAppsClosed ? EWX_FORCE : 0));
    w.U32(reason);
    PutText(w, message);
    DWORD status = HostCall(KV_WS_SYS_SHUTDOWN, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

// Unlike the calls above, this returns the host's status directly instead of setting the last
// error. Each byte of account becomes one UTF-16 unit.
DWORD KvLogOffAccount(const char* account, BOOL force) {
    if (account == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    wire::WireWriter w;
    w.U32(force ? 1 : 0);
    std::u16string name(account, account + strlen(account));
    w.Str(name.data(), name.size());
    return HostCall(KV_WS_SYS_LOGOFF_ACCOUNT, w.Bytes());
}

}  // extern "C"
