// Stand-in for the Windows "shutdown" command, for tests and people who ask
// for the end of a session as an account of the machine:
//   shutdown /l        logs the caller's session off (no privilege needed)
//   shutdown /s | /r   shuts the machine down or restarts it (enables
//                      SeShutdownPrivilege first)
//   /f                 forces: the programs are asked without the right to veto
// Exit status 0 when the machine took the request (a veto by a program comes
// later and is recorded in lifecycle.log), else the Windows error number.
#include <stdio.h>
#include <strings.h>
#include <win32/windows.h>

namespace {

constexpr int kUsageExit = 87;                // ERROR_INVALID_PARAMETER
constexpr DWORD kPlannedOther = 0x80000000u;  // SHTDN_REASON_FLAG_PLANNED, major "other"

int Usage() {
    fprintf(stderr, "usage: shutdown /l | /s | /r [/f]\n");
    return kUsageExit;
}

// Enables SeShutdownPrivilege in the process's token: 0 or the error
// (ERROR_NOT_ALL_ASSIGNED when the account does not hold it).
DWORD EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return GetLastError();
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD error = 0;
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
        error = GetLastError();
    } else {
        error = GetLastError();  // ERROR_NOT_ALL_ASSIGNED: succeeded without it
    }
    CloseHandle(token);
    return error;
}

int Failed(const char* what, DWORD error) {
    fprintf(stderr, "shutdown: %s: error %u\n", what, static_cast<unsigned>(error));
    return static_cast<int>(error);
}

}  // namespace

int main(int argc, char** argv) {
    char action = 0;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if ((arg[0] != '/' && arg[0] != '-') || arg[1] == 0 || arg[2] != 0) {
            return Usage();
        }
        char option = static_cast<char>(arg[1] | 0x20);
        if (option == 'f') {
            force = true;
        } else if ((option == 'l' || option == 's' || option == 'r') && action == 0) {
            action = option;
        } else {
            return Usage();
        }
    }
    if (action == 0) {
        return Usage();
    }
    if (action == 'l') {
        if (!ExitWindowsEx(EWX_LOGOFF | (force ? EWX_FORCE : 0), kPlannedOther)) {
            return Failed("log-off", GetLastError());
        }
        return 0;
    }
    if (DWORD error = EnableShutdownPrivilege(); error != 0) {
        return Failed("SeShutdownPrivilege", error);
    }
    if (!InitiateSystemShutdownExW(nullptr, nullptr, 0, force ? TRUE : FALSE,
                                   action == 'r' ? TRUE : FALSE, kPlannedOther)) {
        return Failed(action == 'r' ? "restart" : "shut-down", GetLastError());
    }
    return 0;
}
