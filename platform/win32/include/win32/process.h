// Processes, pipes and modules.
#pragma once

#include "base.h"

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NO_WINDOW 0x08000000u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define DETACHED_PROCESS 0x00000008u
#define NORMAL_PRIORITY_CLASS 0x00000020u

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* FARPROC;

KV_BEGIN_C

// Pipe ends are inheritable only when the attributes say so; a write to a pipe
// whose reader is gone fails with ERROR_BROKEN_PIPE (no signal is raised).
KV_EXPORT BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES security,
                          DWORD size);
KV_EXPORT BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read,
                             LPDWORD available, LPDWORD leftThisMessage);

// The command line is parsed as Windows does; a bare program name is searched
// for in the program's folder, the current folder, the machine's system folders
// and PATH, where "x.exe" finds the program "x". A program that cannot be
// started is reported here, never as a process that dies later.
KV_EXPORT BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                              LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                              DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                              LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInfo);
// As CreateProcessW (texts in UTF-8), the child running as the user of a
// LogonUserA token: its Linux user, group and groups are set before the
// program starts. Only LocalSystem and the administrators may call it
// (ERROR_PRIVILEGE_NOT_HELD); a process token runs the child as the caller.
// The environment is the caller's (or `environment`), as given.
KV_EXPORT BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                                    LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                    DWORD creationFlags, LPVOID environment,
                                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                                    LPPROCESS_INFORMATION processInfo);
// The ANSI form of CreateProcessW (texts in UTF-8; an environment block
// without CREATE_UNICODE_ENVIRONMENT is narrow, as for CreateProcessW).
KV_EXPORT BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                              LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                              DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                              LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInfo);
// Where a program that the system starts by name is installed: the full path
// of `name` ("plink.exe" finds "plink" too) in the calling program's own
// folder, the machine's system folders ([Folders] System, %SystemRoot%\System32,
// %SystemRoot%) or a folder of PATH given as a full path; never in the current
// folder, which may be one that users can write (the data folder). Returns the
// length written without the terminator, or the size needed with it when
// `buffer` is too small; 0 with ERROR_FILE_NOT_FOUND when it is nowhere.
KV_EXPORT DWORD KvGetInstalledProgramPathW(LPCWSTR name, LPWSTR buffer, DWORD size);
KV_EXPORT BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
KV_EXPORT BOOL TerminateProcess(HANDLE process, UINT exitCode);
KV_EXPORT HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
KV_EXPORT BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
KV_EXPORT DWORD GetCurrentProcessId(void);
KV_EXPORT HANDLE GetCurrentProcess(void);
KV_EXPORT DWORD GetProcessId(HANDLE process);
// The full path of the process's program (a Linux path, as GetModuleFileNameW
// gives). `size` holds the buffer's length in characters and receives the
// length written without the terminator; ERROR_INSUFFICIENT_BUFFER when it is
// too short, ERROR_ACCESS_DENIED for a process of another account that the
// caller may not inspect (only LocalSystem may see every process).
#define PROCESS_NAME_NATIVE 0x00000001u
KV_EXPORT BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, LPDWORD size);
KV_EXPORT void ExitProcess(UINT exitCode);
KV_EXPORT HANDLE GetStdHandle(DWORD which);

KV_EXPORT DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
KV_EXPORT BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
KV_EXPORT LPWSTR GetCommandLineW(void);

// Modules: the main program (module 0) or a shared library; the module of an
// address is found with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
KV_EXPORT DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// In UTF-8; a name that does not fit is cut to size - 1 bytes and terminated,
// returns `size` and sets ERROR_INSUFFICIENT_BUFFER.
KV_EXPORT DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
KV_EXPORT HMODULE GetModuleHandleW(LPCWSTR moduleName);
KV_EXPORT BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module);
KV_EXPORT FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
KV_EXPORT HMODULE LoadLibraryW(LPCWSTR fileName);
KV_EXPORT BOOL FreeLibrary(HMODULE module);

KV_END_C
