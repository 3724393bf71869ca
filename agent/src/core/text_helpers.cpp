/*
 * Converts the agent's text into the libraries' fixed UTF-16 buffers, expands the placeholders of
 * catalog texts and formats backup times for display. ToWideBuffer encodes each character itself,
 * as one unit or as a surrogate pair, and then cuts and pads the result. ExpandTranslated looks
 * the English text up in the catalog before ExpandText replaces its placeholders. FormatBackupTime
 * shifts a 1601-based count to Unix seconds, finds the local time and builds the text from
 * strftime pieces and MonthAbbrev.
 */
#include "text_helpers.h"

#include <time.h>
#include <wx/intl.h>

#include <limits>
#include <string>

#include "agent_globals.h"

namespace kvagent {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochSince1601 = 11644473600ull;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

bool ToWideBuffer(const wxString& text, WideBuffer& buffer) {
    std::u16string wide;
    for (wxUniChar c : text) {
        char32_t code = c.GetValue();
        // A character beyond 16 bits becomes two units: for U+1F600, subtracting 0x10000 leaves
        // 0xF600, which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
    }
    size_t length = wide.size();
    bool fits = length < kWideBufferChars;
    if (!fits) {
        // One slot stays free for the NUL. A 600-unit text keeps 511 units, or 510 when unit 511
        // is a high surrogate, and the call returns false.
        length = kWideBufferChars - 1;
        // Never leave the first half of a pair without its second.
        if (IsHighSurrogate(wide[length - 1])) {
            --length;
        }
    }
    wide.copy(reinterpret_cast<char16_t*>(buffer), length);
    // Zero-fills everything from the cut to the end, so the NUL is always written and nothing of
    // the buffer's earlier contents remains.
    for (size_t i = length; i < kWideBufferChars; ++i) {
        buffer[i] = 0;
    }
    return fits;
}

wxString ExpandText(const wxString& text) {
    wxString expanded = text;
    // %P is replaced before %N, and each replacement covers every occurrence in the text.
    expanded.Replace("%P", "Korvane");
    expanded.Replace("%N", "\n");
    return expanded;
}

wxString ExpandTranslated(const wxString& english) {
    return ExpandText(wxGetTranslation(english));
}

wxString MonthAbbrev(int month) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (month < 0 || month > 11) {
        return " ";
    }
    return kMonths[month];
}

wxString FormatBackupTime(std::uint64_t secondsSince1601) {
    if (secondsSince1601 == 0 || secondsSince1601 == kUnixEpochSince1601) {
        return wxString();
    }
    // A moment before 1601 cannot be stored; one beyond time_t, or whose
    // year the C library cannot hold, cannot be converted: both show nothing.
    long double unixSeconds =
        static_cast<long double>(secondsSince1601) - static_cast<long double>(kUnixEpochSince1601);
    if (unixSeconds > static_cast<long double>(std::numeric_limits<time_t>::max())) {
        return wxString();
    }
    // A worked value: 11644473600 + 86400 gives a moment of 86400, which is one day after the Unix
    // epoch in UTC.
    time_t moment =
        static_cast<time_t>(static_cast<std::int64_t>(secondsSince1601 - kUnixEpochSince1601));
    struct tm local {};
    if (localtime_r(&moment, &local) == nullptr) {
        return wxString();
    }
    char text[64];
    if (UiLanguage == "ja_JP") {
        if (strftime(text, sizeof text, "%Y/%m/%d, %H:%M", &local) == 0) {
            return wxString();
        }
        return wxString::FromUTF8(text);
    }
    char day[8];
    char yearAndTime[48];
    // strftime returns 0 when a piece does not fit its array, and the whole text is then empty.
    if (strftime(day, sizeof day, "%d", &local) == 0 ||
        strftime(yearAndTime, sizeof yearAndTime, "%Y, %H:%M", &local) == 0) {
        return wxString();
    }
    // The month comes from MonthAbbrev rather than strftime's %b, so it is the fixed English
    // abbreviation whatever the C library's locale.
    return wxString::FromUTF8(day) + " " + MonthAbbrev(local.tm_mon) + " " +
           wxString::FromUTF8(yearAndTime);
}

}  // namespace kvagent
