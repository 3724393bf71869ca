// ZQSDB_FTasSec: a moment as whole seconds since 1601, and as the local
// "time, date" text in the machine's formats.
#include <kvStateDb.h>

#include "machine_clock.h"

#include <win32/windows.h>

namespace {

// Leaves text empty if converting to local time or formatting either part fails, so a caller never
// sees half a result; on success it writes "time, date" in the user's default locale.
void FormatLocalTimeAndDate(const FILETIME& moment, WCHAR* text) {
    text[0] = 0;
    FILETIME local;
    SYSTEMTIME parts;
    if (!FileTimeToLocalFileTime(&moment, &local) || !FileTimeToSystemTime(&local, &parts)) {
        return;
    }
    WCHAR time[ZQSDB_TEXT_CHARS];
    WCHAR date[ZQSDB_TEXT_CHARS];
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &parts, nullptr, time, ZQSDB_TEXT_CHARS) == 0 ||
        GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &parts, nullptr, date,
                       ZQSDB_TEXT_CHARS) == 0) {
        return;
    }
    KvFormatW(text, ZQSDB_TEXT_CHARS, u"%s, %s", time, date);
}

}  // namespace

// A null fileTime reads the current system time; a null text skips the formatting.
ULONGLONG ZQSDB_FTasSec(const FILETIME* fileTime, WCHAR* text) {
    FILETIME moment;
    if (fileTime != nullptr) {
        moment = *fileTime;
    } else {
        GetSystemTimeAsFileTime(&moment);
    }
    if (text != nullptr) {
        FormatLocalTimeAndDate(moment, text);
    }
    // Joins the two 32-bit halves into one count of 100-ns units; dividing by 10,000,000 drops the
    // fraction, so 25,000,000 units gives 2 seconds.
    const ULONGLONG units =
        (static_cast<ULONGLONG>(moment.dwHighDateTime) << 32) | moment.dwLowDateTime;
    return units / 10000000ull;
}
