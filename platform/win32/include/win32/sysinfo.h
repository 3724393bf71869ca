// Version, computer name and shutdown, from the machine's configuration.
#pragma once

#include "base.h"

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 1u
#define VER_NT_SERVER 3u
#define MAX_COMPUTERNAME_LENGTH 15

#define EWX_LOGOFF 0x00000000u
#define EWX_SHUTDOWN 0x00000001u
#define EWX_REBOOT 0x00000002u
#define EWX_FORCE 0x00000004u
#define EWX_POWEROFF 0x00000008u
#define EWX_FORCEIFHUNG 0x00000010u

#define SHTDN_REASON_MAJOR_OTHER 0x00000000u
#define SHTDN_REASON_MAJOR_APPLICATION 0x00040000u
#define SHTDN_REASON_MINOR_OTHER 0x00000000u
#define SHTDN_REASON_FLAG_PLANNED 0x80000000u

// The power status: the AC line from machine.ini ([Power] ACLine = online,
// offline or unknown; online by default). The machine has no battery that the
// layer knows of: the battery fields say unknown.
typedef struct _SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;        // 0 offline, 1 online, 255 unknown
    BYTE BatteryFlag;         // 255 unknown
    BYTE BatteryLifePercent;  // 255 unknown
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;      // seconds; (DWORD)-1 unknown
    DWORD BatteryFullLifeTime;  // seconds; (DWORD)-1 unknown
} SYSTEM_POWER_STATUS, *LPSYSTEM_POWER_STATUS;

#define AC_LINE_OFFLINE 0u
#define AC_LINE_ONLINE 1u
#define AC_LINE_UNKNOWN 255u
#define BATTERY_FLAG_UNKNOWN 255u
#define BATTERY_PERCENTAGE_UNKNOWN 255u
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFFu

typedef BOOL(WINAPI* KvIsWow64ProcessFn)(HANDLE process, BOOL* wow64);

KV_BEGIN_C

// Takes an OSVERSIONINFOW or OSVERSIONINFOEXW, told apart by dwOSVersionInfoSize.
KV_EXPORT BOOL GetVersionExW(LPOSVERSIONINFOW info);
// Also reachable as GetProcAddress(GetModuleHandleW(u"kernel32"), "IsWow64Process"),
// which a machine can be configured to lack.
KV_EXPORT BOOL IsWow64Process(HANDLE process, BOOL* wow64);
KV_EXPORT BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
KV_EXPORT BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);

// The machine's Windows folder ([Folders] Windows in machine.ini, "Windows" under
// the machine folder by default) and its System32. Return the length written, or
// the size needed with the terminator when the buffer is too small.
KV_EXPORT UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
KV_EXPORT UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// Shut-downs and restarts need SE_SHUTDOWN_NAME enabled, a log-off
// (EWX_LOGOFF) none. The call returns TRUE once the machine has taken the
// request; the GUI programs are then asked (EWX_FORCE: without the right to
// veto), and a veto cancels it (recorded in lifecycle.log).
KV_EXPORT BOOL ExitWindowsEx(UINT flags, DWORD reason);
KV_EXPORT BOOL InitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeout,
                                         BOOL forceAppsClosed, BOOL rebootAfterShutdown,
                                         DWORD reason);
// Logs `account`'s interactive session off as ExitWindowsEx(EWX_LOGOFF) from
// it would (`force`: asked without veto), and waits for the outcome: 0 when
// the session ended, ERROR_CANCELLED when a program vetoed,
// ERROR_NO_SUCH_LOGON_SESSION when it is not logged on, ERROR_ACCESS_DENIED
// for a caller other than root or the account itself.
KV_EXPORT DWORD KvLogOffAccount(const char* account, BOOL force);

KV_END_C
