// The registry, kept by the machine host: HKLM is the machine's, HKCU the
// calling account's.
#pragma once

#include "base.h"

typedef struct KvRegistryKey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

KV_BEGIN_C

// Each returns ERROR_SUCCESS or a Windows error number.
KV_EXPORT LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                  DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES security,
                                  PHKEY result, LPDWORD disposition);
KV_EXPORT LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                PHKEY result);
KV_EXPORT LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD size);
// ERROR_MORE_DATA with the needed size when the buffer is short.
KV_EXPORT LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD size);
// The key's value at `index` (in name order): its name (`nameChars` holds the
// buffer's size in characters and gets the name's length without its
// terminator), type and data (as RegQueryValueExW). ERROR_NO_MORE_ITEMS past
// the last value; ERROR_MORE_DATA when the name or the data do not fit.
KV_EXPORT LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
KV_EXPORT LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
KV_EXPORT LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
KV_EXPORT LSTATUS RegCloseKey(HKEY key);

KV_END_C
