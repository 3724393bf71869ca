// Time on the machine clock, calendar conversions and the locale's formats.
#include <string.h>
#include <win32/time.h>

#include <string>

#include "internal/handles.h"
#include "internal/machine_clock.h"
#include "internal/machine_config.h"
#include "internal/machine_zone.h"

namespace kvw {

namespace {

// One day in 100-nanosecond FILETIME ticks: 86400 seconds times the 10,000,000 ticks per second
// that kTicksPerSecond names below.
constexpr uint64_t kTicksPerDay = 864000000000ull;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March so that the leap day falls last, which makes January and February
    // part of the year before. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Rounds the 400-year era toward minus infinity for negative years, so yoe always lies in
    // 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the March-based year: March 1 gives 0, and January 1 maps to month index 10,
    // giving 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil. It shifts the count to the same March-based origin and splits it into an
// era and a day within that era. From there it finds the year of the era, the day of that year and
// the month. Day 0 gives 1970-01-01, and day -1 gives 1969-12-31.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days already passed in the era before dividing by 365, so the last day of
    // a leap year stays in that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Moves January and February back into the civil year after the March-based one.
    y += m <= 2;
}

// Joins the two 32-bit halves into one unsigned count; FromTicks splits it the same way, with the
// low half first.
uint64_t ToTicks(const FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}
FILETIME FromTicks(uint64_t t) {
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

constexpr int64_t kTicksPerSecond = 10000000;
// The ticks from 1601-01-01 to 1970-01-01, which UnixSeconds subtracts.
constexpr int64_t kEpochTicks = kDays1601To1970 * 86400 * kTicksPerSecond;

// Whole seconds since 1970 of a FILETIME count (rounded down).
int64_t UnixSeconds(int64_t ticks) {
    // Negative counts round toward minus infinity, not toward zero: one tick before 1970 gives -1,
    // not 0.
    int64_t since = ticks - kEpochTicks;
    return since >= 0 ? since / kTicksPerSecond
                      : -((-since + kTicksPerSecond - 1) / kTicksPerSecond);
}

// The local time of a UTC instant in the machine's zone, with the offset in
// effect at that instant (daylight saving included).
uint64_t UtcToLocalTicks(uint64_t utc) {
    // The offset is looked up at the instant itself, so two instants in the same year can get
    // different offsets.
    int64_t offset = ZoneOffsetSecondsAt(UnixSeconds(static_cast<int64_t>(utc)));
    return static_cast<uint64_t>(static_cast<int64_t>(utc) + offset * kTicksPerSecond);
}

uint64_t LocalToUtcTicks(uint64_t local) {
    int64_t seconds = UnixSeconds(static_cast<int64_t>(local));
    // The offset is the difference between the local second count and the UTC one from
    // LocalToUtcSeconds. It is applied in whole seconds, so the sub-second ticks of local carry
    // through unchanged.
    int64_t offset = seconds - LocalToUtcSeconds(seconds);
    return static_cast<uint64_t>(static_cast<int64_t>(local) - offset * kTicksPerSecond);
}

struct LocaleFormats {
    const char16_t* shortDate;
    const char16_t* longDate;
    const char16_t* time;
    const char16_t* timeNoSeconds;
};

LocaleFormats MachineLocale() {
    // Only en-GB picks the day-first pictures; any other value gets the en-US pictures.
    std::string locale = Setting("Machine", "Locale", "en-US");
    if (locale == "en-GB") {
        return {u"dd/MM/yyyy", u"dd MMMM yyyy", u"HH:mm:ss", u"HH:mm"};
    }
    return {u"M/d/yyyy", u"dddd, MMMM d, yyyy", u"h:mm:ss tt", u"h:mm tt"};
}

// Index 0 is January. Callers index with (wMonth + 11) % 12, so 1 gives January and a month of 0
// gives December instead of reading outside the table.
const char16_t* kMonths[] = {u"January",   u"February", u"March",    u"April",
                             u"May",       u"June",     u"July",     u"August",
                             u"September", u"October",  u"November", u"December"};
// Indexed by wDayOfWeek with 0 for Sunday, the numbering FileTimeToSystemTime produces.
const char16_t* kDays[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                           u"Thursday", u"Friday", u"Saturday"};

std::u16string Number(unsigned v, size_t width) {
    std::u16string s;
    // Always emits at least one digit, so 0 gives "0". Padding never shortens a longer number, so
    // Number(2024, 2) stays "2024".
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v > 0);
    while (s.size() < width) {
        s.insert(s.begin(), u'0');
    }
    return s;
}

// Expands a date or time picture ("dddd, MMMM d, yyyy", "h:mm:ss tt").
std::u16string Expand(const std::u16string& picture, const SYSTEMTIME& t, bool force24) {
    std::u16string out;
    size_t i = 0;
    while (i < picture.size()) {
        char16_t c = picture[i];
        // Text between single quotes is copied as is. An unclosed quote copies the rest of the
        // picture, and two quotes in a row add nothing.
        if (c == u'\'') {
            size_t end = picture.find(u'\'', i + 1);
            if (end == std::u16string::npos) {
                end = picture.size();
            }
            out += picture.substr(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        // A run of one letter picks the field's form, so "dddd" is one field, not four.
        size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) {
            ++run;
        }
        switch (c) {
            case u'd':
                // Four or more d give the day name, three give its first three letters, and one or
                // two give the day number padded to that width.
                if (run >= 4) {
                    out += kDays[t.wDayOfWeek % 7];
                } else if (run == 3) {
                    out += std::u16string(kDays[t.wDayOfWeek % 7]).substr(0, 3);
                } else {
                    out += Number(t.wDay, run);
                }
                break;
            case u'M':
                if (run >= 4) {
                    out += kMonths[(t.wMonth + 11) % 12];
                } else if (run == 3) {
                    out += std::u16string(kMonths[(t.wMonth + 11) % 12]).substr(0, 3);
                } else {
                    out += Number(t.wMonth, run);
                }
                break;
            case u'y':
                // One or two y give the last two digits (2005 gives "5" or "05"); three or more
                // give the whole year, padded to four digits.
                out += run <= 2 ? Number(t.wYear % 100, run) : Number(t.wYear, 4);
                break;
            case u'h':
            case u'H': {
                unsigned hour = t.wHour;
                // With force24, h acts like H. Otherwise hours 0 and 12 both show as 12, so 00:30
                // prints as 12:30 AM.
                if (c == u'h' && !force24) {
                    hour = hour % 12 == 0 ? 12 : hour % 12;
                }
                out += Number(hour, run >= 2 ? 2 : 1);
                break;
            }
            case u'm':
                out += Number(t.wMinute, run >= 2 ? 2 : 1);
                break;
            case u's':
                out += Number(t.wSecond, run >= 2 ? 2 : 1);
                break;
            case u't':
                // With force24 the marker is dropped, and the trim at the end removes the space
                // before it, so "h:mm:ss tt" at 13:05:09 gives "13:05:09".
                if (!force24) {
                    std::u16string marker = t.wHour < 12 ? u"AM" : u"PM";
                    out += run >= 2 ? marker : marker.substr(0, 1);
                }
                break;
            default:
                // Separators and letters with no field meaning are copied as many times as they
                // repeat.
                out.append(run, c);
                break;
        }
        i += run;
    }
    if (force24) {
        while (!out.empty() && out.back() == u' ') {
            out.pop_back();
        }
    }
    return out;
}

int Deliver(const std::u16string& text, LPWSTR out, int outSize) {
    // Sizes count UTF-16 units including the terminator: "1/2/2024" needs 9.
    int needed = static_cast<int>(text.size()) + 1;
    // A zero size is a query: the needed count comes back, and neither the buffer nor the error is
    // touched.
    if (outSize == 0) {
        return needed;
    }
    if (out == nullptr || outSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    // Copies the terminator too, and the returned count includes it.
    memcpy(out, text.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
    return needed;
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

DWORD GetTickCount(void) {
    // Keeps only the low 32 bits of the machine count, so this value wraps where GetTickCount64
    // keeps counting.
    return static_cast<DWORD>(MachineTickCount());
}

ULONGLONG GetTickCount64(void) {
    return MachineTickCount();
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    *time = FromTicks(MachineFileTimeNow());
}

void GetSystemTime(LPSYSTEMTIME time) {
    FILETIME f = FromTicks(MachineFileTimeNow());
    FileTimeToSystemTime(&f, time);
}

void GetLocalTime(LPSYSTEMTIME time) {
    FILETIME f = FromTicks(UtcToLocalTicks(MachineFileTimeNow()));
    FileTimeToSystemTime(&f, time);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    uint64_t ticks = ToTicks(*fileTime);
    // Refusing counts with the top bit set keeps the later signed uses of the tick and day counts
    // non-negative.
    if (ticks >= 0x8000000000000000ull) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Days since 1601-01-01 plus the ticks into that day; CivilFromDays wants days since 1970,
    // hence the subtraction below.
    int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    uint64_t rest = ticks % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, y, m, d);
    systemTime->wYear = static_cast<WORD>(y);
    systemTime->wMonth = static_cast<WORD>(m);
    systemTime->wDay = static_cast<WORD>(d);
    // Sunday is 0 here. Example: day 134774 is 1970-01-01, and 134775 % 7 = 4 gives Thursday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    // An hour is 36,000,000,000 ticks, a minute 600,000,000, a second 10,000,000 and a millisecond
    // 10,000.
    systemTime->wHour = static_cast<WORD>(rest / 36000000000ull);
    systemTime->wMinute = static_cast<WORD>(rest / 600000000ull % 60);
    systemTime->wSecond = static_cast<WORD>(rest / 10000000ull % 60);
    systemTime->wMilliseconds = static_cast<WORD>(rest / 10000ull % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* t, LPFILETIME fileTime) {
    // wDayOfWeek is neither checked nor used. Years before 1601 are refused, so the day count
    // below is never negative; days 29 to 31 pass here and are checked against the month below.
    if (t == nullptr || fileTime == nullptr || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
        t->wDay > 31 || t->wHour > 23 || t->wMinute > 59 || t->wSecond > 59 ||
        t->wMilliseconds > 999 || t->wYear < 1601) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    int64_t days = DaysFromCivil(t->wYear, t->wMonth, t->wDay) + kDays1601To1970;
    // A day past the month's end is refused.
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, y, m, d);
    // DaysFromCivil rolls an overlong day into the next month, so the round trip shows it:
    // 2023-02-30 comes back as March 2 with day 2, not 30.
    if (d != t->wDay) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    uint64_t ticks = static_cast<uint64_t>(days) * kTicksPerDay +
                     static_cast<uint64_t>(t->wHour) * 36000000000ull +
                     static_cast<uint64_t>(t->wMinute) * 600000000ull +
                     static_cast<uint64_t>(t->wSecond) * 10000000ull +
                     static_cast<uint64_t>(t->wMilliseconds) * 10000ull;
    *fileTime = FromTicks(ticks);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    if (fileTime == nullptr || localFileTime == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *localFileTime = FromTicks(UtcToLocalTicks(ToTicks(*fileTime)));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
    if (fileTime == nullptr || localFileTime == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *fileTime = FromTicks(LocalToUtcTicks(ToTicks(*localFileTime)));
    return TRUE;
}

int GetTimeFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR out,
                   int outSize) {
    SYSTEMTIME now;
    // A null time means the current local time; a given time has only its hour, minute and second
    // checked.
    if (time == nullptr) {
        GetLocalTime(&now);
        time = &now;
    } else if (time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    LocaleFormats locale = MachineLocale();
    // A caller's picture wins over the locale's, and TIME_NOSECONDS still edits it below.
    std::u16string picture = format != nullptr          ? std::u16string(format)
                             : (flags & TIME_NOSECONDS) ? locale.timeNoSeconds
                                                        : locale.time;
    if (flags & TIME_NOSECONDS) {
        // Drop the seconds and the separator before them.
        size_t s = picture.find(u's');
        if (s != std::u16string::npos) {
            size_t start = s;
            while (start > 0 && picture[start - 1] != u'm') {
                --start;
            }
            size_t end = s;
            while (end < picture.size() && picture[end] == u's') {
                ++end;
            }
            picture.erase(start, end - start);
        }
    }
    return Deliver(Expand(picture, *time, (flags & TIME_FORCE24HOURFORMAT) != 0), out, outSize);
}

int GetDateFormatW(LCID, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR out,
                   int outSize) {
    SYSTEMTIME day;
    // A null date takes the current local time, time fields included.
    if (date == nullptr) {
        GetLocalTime(&day);
    } else {
        // The day of the week is computed, never taken from the caller.
        FILETIME f;
        SYSTEMTIME copy = *date;
        // Zeroing the time fields means only the date is checked. SystemTimeToFileTime refuses a
        // year before 1601 or a day past the month's end and sets the error itself.
        copy.wHour = copy.wMinute = copy.wSecond = copy.wMilliseconds = 0;
        if (!SystemTimeToFileTime(&copy, &f)) {
            return 0;
        }
        FileTimeToSystemTime(&f, &day);
    }
    LocaleFormats locale = MachineLocale();
    // DATE_LONGDATE picks the long picture only when the caller passed none.
    std::u16string picture = format != nullptr         ? std::u16string(format)
                             : (flags & DATE_LONGDATE) ? locale.longDate
                                                       : locale.shortDate;
    // force24 is false, so h and t in a caller's date picture print 12-hour values and AM or PM.
    return Deliver(Expand(picture, day, false), out, outSize);
}

}  // extern "C"
