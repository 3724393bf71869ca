// Logons of the machine's accounts (answered by the host from its password
// store) and processes started as an account.
#include <string.h>
#include <unistd.h>
#include <win32/process.h>
#include <win32/security.h>
#include <win32/wtext.h>

#include <string>

#include "internal/ansi_text.h"
#include "internal/handles.h"
#include "internal/host_client.h"
#include "internal/process_start.h"
#include "internal/token_object.h"

using namespace kvw;

extern "C" {

// Asks the machine host to check the account. A good reply holds the uid, the gid, a group count
// and then that many group ids, and these fill a new logon token. The last parameter is not used.
BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logonType, DWORD,
                PHANDLE token) {
    if (user == nullptr || password == nullptr || token == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *token = nullptr;
    wire::WireWriter w;
    w.Str(AnsiToWide(user));
    w.Str(AnsiToWide(domain));
    // The password goes as its raw bytes without the terminating null. It is not widened as the
    // user and domain are.
    w.Blob(password, strlen(password));
    w.U32(logonType);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_ACC_LOGON, w.Bytes(), &reply);
    explicit_bzero(w.Bytes().data(), w.Bytes().size());
    if (status == ERROR_NOT_READY) {
        status = ERROR_LOGON_FAILURE;  // no host, no accounts
    }
    if (status != 0) {
        return Fail(status, FALSE);
    }
    auto object = std::make_shared<TokenObject>();
    wire::WireReader r(reply);
    object->logon = true;
    object->uid = r.U32();
    object->gid = r.U32();
    uint32_t count = r.U32();
    // Stops early once the reader fails (a count larger than the reply holds, say), so a short
    // reply ends in ERROR_INVALID_DATA below and no handle is made.
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        object->groups.push_back(r.U32());
    }
    if (r.Failed()) {
        return Fail(ERROR_INVALID_DATA, FALSE);
    }
    *token = InsertHandle(object, TOKEN_ALL_ACCESS, false);
    return TRUE;
}

// Both security-attribute parameters are not used. Any token handle passes here; the header's rule
// is that one not from LogonUserA starts the child as the caller.
BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                          LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInfo) {
    // An unknown handle, or one of another kind, fails with ERROR_INVALID_HANDLE before the
    // privilege check.
    auto user = LookupAs<TokenObject>(token, Kind::Token);
    if (!user) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // Only LocalSystem and the administrators (root) start programs as
    // another account.
    if (geteuid() != 0) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    }
    // The ANSI arguments become wide ones. The command line is passed through Mutable() because
    // StartProcess takes a writable LPWSTR.
    WideArg application(applicationName), line(commandLine), folder(currentDirectory);
    WideStartupInfo wide(startupInfo);
    return StartProcess(application.Get(), line.Mutable(), inheritHandles, creationFlags,
                        environment, folder.Get(), wide.Get(), processInfo, user.get());
}

}  // extern "C"
