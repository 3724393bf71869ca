// Time on the machine clock, which runs at the machine's configured rate.
#pragma once

#include "base.h"

typedef DWORD LCID;
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define TIME_NOSECONDS 0x00000002u
#define TIME_FORCE24HOURFORMAT 0x00000008u
#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u

KV_BEGIN_C

KV_EXPORT DWORD GetTickCount(void);
KV_EXPORT ULONGLONG GetTickCount64(void);
KV_EXPORT void GetSystemTimeAsFileTime(LPFILETIME time);
KV_EXPORT void GetSystemTime(LPSYSTEMTIME time);
KV_EXPORT void GetLocalTime(LPSYSTEMTIME time);
KV_EXPORT BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
KV_EXPORT BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
KV_EXPORT BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
KV_EXPORT BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
// Formats with the machine's locale (fixed in the machine's configuration).
// A null time means now. Returns the characters written with the terminator, or 0.
KV_EXPORT int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                             LPWSTR out, int outSize);
KV_EXPORT int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                             LPWSTR out, int outSize);

KV_END_C
