// The service control manager, kept by the machine host.
#pragma once

#include "base.h"
#include "security.h"

typedef struct KvServiceHandle* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
// Kept apart from SC_HANDLE: it comes from RegisterServiceCtrlHandler* inside the service's own
// process and goes only to SetServiceStatus.
typedef void* SERVICE_STATUS_HANDLE;

// Manager rights are single bits combined with OR; SC_MANAGER_ALL_ACCESS (0x000F003F) contains all
// three (0x7) among its low bits.
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu

// Rights asked of OpenServiceW/CreateServiceW, combined with OR (SERVICE_START | SERVICE_STOP
// gives 0x30); a DACL set through SetServiceObjectSecurity decides which are granted.
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0x000F01FFu

// The type flags are bits, while the start types and error controls are plain values (0 to 4), so
// compare them with == rather than as masks.
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_NO_CHANGE 0xFFFFFFFFu

// Values, not bits, for dwCurrentState: one state at a time.
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

// Bits OR'd into dwControlsAccepted, unlike the SERVICE_CONTROL_* codes below, which are single
// values sent through ControlService to the handler.
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u

// Info levels of ChangeServiceConfig2W/A: level 1 takes a SERVICE_DESCRIPTION*, level 2 a
// SERVICE_FAILURE_ACTIONS* of the matching text form.
#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_FAILURE_ACTIONS 2u

// Level for QueryServiceStatusEx; the buffer it fills holds a SERVICE_STATUS_PROCESS.
#define SC_STATUS_PROCESS_INFO 0

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

// Its first seven fields match SERVICE_STATUS in order, followed by the process id and the flags.
typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW;

typedef enum _SC_ACTION_TYPE {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,
    SC_ACTION_RUN_COMMAND = 3
} SC_ACTION_TYPE;

// Delay counts milliseconds while the reset period counts seconds: a restart after one minute is
// 60000, a reset after one day 86400.
typedef struct _SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay;  // milliseconds
} SC_ACTION;

// lpsaActions points to cActions entries.
typedef struct _SERVICE_FAILURE_ACTIONSW {
    DWORD dwResetPeriod;  // seconds
    LPWSTR lpRebootMsg;
    LPWSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
} SERVICE_FAILURE_ACTIONSW;

// The main function gets the service's arguments; the plain handler gets only the control code,
// the Ex handler also the event type, its data and the context given at registration.
typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD control);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData,
                                             LPVOID context);

// As in Windows, the dispatcher takes an array of these that ends with an entry whose fields are
// null.
typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW;

// The ANSI forms: texts in UTF-8, the machine's ANSI code page here.
typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA;

typedef struct _SERVICE_DESCRIPTIONA {
    LPSTR lpDescription;
} SERVICE_DESCRIPTIONA;

// Same layout as the wide form, with narrow text; ChangeServiceConfig2A converts it before passing
// it on.
typedef struct _SERVICE_FAILURE_ACTIONSA {
    DWORD dwResetPeriod;  // seconds
    LPSTR lpRebootMsg;
    LPSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
} SERVICE_FAILURE_ACTIONSA;

// What SetServiceObjectSecurity changes: only the DACL is kept here.
typedef DWORD SECURITY_INFORMATION;
// Bits for SetServiceObjectSecurity; only the DACL bit changes anything.
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u

KV_BEGIN_C

KV_EXPORT SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD access);
// The manager handle needs SC_MANAGER_CREATE_SERVICE; the result is a service handle with the
// rights in access, closed with CloseServiceHandle.
KV_EXPORT SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName,
                                   DWORD access, DWORD serviceType, DWORD startType,
                                   DWORD errorControl, LPCWSTR binaryPathName,
                                   LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                                   LPCWSTR serviceStartName, LPCWSTR password);
// The access asked is checked against the service's stored DACL, if it has one.
KV_EXPORT SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD access);
// The handle stays open after the deletion and must still be closed.
KV_EXPORT BOOL DeleteService(SC_HANDLE service);
// The argv strings reach ServiceMain after the service name.
KV_EXPORT BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Sends one SERVICE_CONTROL_* code; status receives the service's status.
KV_EXPORT BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
KV_EXPORT BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// needed receives the size the buffer must have.
KV_EXPORT BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD size,
                                    LPDWORD needed);
KV_EXPORT BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
KV_EXPORT BOOL CloseServiceHandle(SC_HANDLE handle);

// Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) outside the SCM.
KV_EXPORT BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// The handler runs for each control sent to the named service; its result is the handle
// SetServiceStatus needs.
KV_EXPORT SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName,
                                                            LPHANDLER_FUNCTION handler);
// context is handed back unchanged on every call to the handler.
KV_EXPORT SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                              LPHANDLER_FUNCTION_EX handler,
                                                              LPVOID context);
// The service reports its state here, with dwCheckPoint and dwWaitHint while a state is pending.
KV_EXPORT BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// Replaces the service's DACL (DACL_SECURITY_INFORMATION; the owner and group
// parts are accepted and ignored) with the one of a descriptor made by
// ConvertStringSecurityDescriptorToSecurityDescriptorW. The handle needs
// WRITE_DAC. The DACL is kept in the service's record and decides every later
// OpenServiceW/A of the service (ERROR_ACCESS_DENIED for rights it does not
// grant); a service without one keeps the default access. A descriptor
// without a DACL (which would give every account every right) is refused with
// ERROR_INVALID_PARAMETER.
KV_EXPORT BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION which,
                                        PSECURITY_DESCRIPTOR descriptor);

// The ANSI forms, converted to the wide calls above.
KV_EXPORT SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access);
// The names are converted from UTF-8 before the wide call; the rights work as in OpenServiceW.
KV_EXPORT SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access);
KV_EXPORT SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                                   DWORD access, DWORD serviceType, DWORD startType,
                                   DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                                   LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                                   LPCSTR password);
// SERVICE_CONFIG_DESCRIPTION (SERVICE_DESCRIPTIONA) and
// SERVICE_CONFIG_FAILURE_ACTIONS (SERVICE_FAILURE_ACTIONSA).
KV_EXPORT BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// Each argument is converted to UTF-16 before StartServiceW.
KV_EXPORT BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// Each ServiceMain gets its arguments in UTF-8 (the service name first).
KV_EXPORT BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// The ANSI form of RegisterServiceCtrlHandlerW; the name is UTF-8 text.
KV_EXPORT SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName,
                                                            LPHANDLER_FUNCTION handler);

KV_END_C
