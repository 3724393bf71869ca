// Security descriptors (the SDDL subset the system uses), tokens and privileges.
// Accounts are real: LocalSystem and the administrators are root; every other
// account is a Linux user. Callers are identified by their real uid.
#pragma once

#include "base.h"

typedef void* PSECURITY_DESCRIPTOR;
#define SDDL_REVISION_1 1u

#define ERROR_NONE_MAPPED 1332L
#define ERROR_INVALID_ACL 1336L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_UNKNOWN_REVISION 1305L

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED 0x00000002u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define LOGON32_LOGON_INTERACTIVE 2u
#define LOGON32_LOGON_BATCH 4u
#define LOGON32_LOGON_SERVICE 5u
#define LOGON32_PROVIDER_DEFAULT 0u

#define SE_SHUTDOWN_NAME u"SeShutdownPrivilege"
#define SE_BACKUP_NAME u"SeBackupPrivilege"
#define SE_RESTORE_NAME u"SeRestorePrivilege"
#define SE_MANAGE_VOLUME_NAME u"SeManageVolumePrivilege"
#define SE_DEBUG_NAME u"SeDebugPrivilege"

KV_BEGIN_C

// Parses "D:(A;OICI;GA;;;WD)" and per-right entries such as
// "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)". Free with LocalFree.
KV_EXPORT BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, ULONG* size);

KV_EXPORT BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Logs an account of this machine on (domain null, "." or the computer name)
// as a service (LOGON32_LOGON_SERVICE; other kinds: ERROR_INVALID_PARAMETER),
// checked by the host against the machine's password store:
// ERROR_LOGON_FAILURE (1326) for an unknown account or a wrong password,
// ERROR_ACCOUNT_DISABLED (1331), ERROR_LOGON_TYPE_NOT_GRANTED (1385) without
// the right to log on as a service. The password goes to the host only.
KV_EXPORT BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logonType,
                          DWORD logonProvider, PHANDLE token);
// Fails with ERROR_NO_TOKEN when the thread does not impersonate.
KV_EXPORT BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);
KV_EXPORT BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Succeeds with GetLastError 0, or with ERROR_NOT_ALL_ASSIGNED (1300) when the
// account lacks the right.
KV_EXPORT BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                                     DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                                     LPDWORD returnLength);
// Whether the calling process runs as LocalSystem or an administrator.
KV_EXPORT BOOL KvIsPrivilegedAccount(void);
// Whether this process has enabled the privilege with this LUID (LowPart)
// through AdjustTokenPrivileges.
KV_EXPORT BOOL KvPrivilegeEnabled(DWORD luidLow);

// Who may change an open local file or folder, as Windows tells it from the
// object's own security descriptor (its owner and its DACL), asked through the
// handle so that the answer is about the object opened, whatever its name
// leads to later. Host files (on the machine's volumes) are not answered
// (ERROR_NOT_SUPPORTED).
#define KV_OWNER_ADMINISTRATORS 1u  // LocalSystem or the administrators
#define KV_OWNER_CALLER 2u          // the calling process's own account
#define KV_OWNER_OTHER 3u           // any other account

typedef struct _KV_FILE_OWNERSHIP {
    DWORD Owner;          // KV_OWNER_*
    BOOL OthersMayWrite;  // an account other than the owner and the administrators may write it
    BOOL OthersMayRead;   // an account other than the owner and the administrators may read it
} KV_FILE_OWNERSHIP, *PKV_FILE_OWNERSHIP;

KV_EXPORT BOOL KvGetFileOwnership(HANDLE file, PKV_FILE_OWNERSHIP ownership);

KV_END_C
