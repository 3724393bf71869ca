// Shared by the state logic tests: the local zone fixed to UTC, moments as
// the state database keeps them, and a row text setter.
#pragma once

#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <stdlib.h>
#include <time.h>
#include <win32/wtext.h>
#include <wx/string.h>

#include <cstdint>
#include <ostream>
#include <string>

// Texts in failure messages as text, not as arrays of characters.
inline void PrintTo(const wxString& text, std::ostream* out) {
    *out << '"' << text.utf8_string() << '"';
}

namespace agent_state_test {

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kUnixEpochSince1601 = 11644473600ull;
// 2026-12-13 09:30:00 UTC.
inline constexpr std::time_t kDec13At0930 = 1797154200;

inline std::uint64_t Since1601(std::time_t unixSeconds) {
    return static_cast<std::uint64_t>(unixSeconds) + kUnixEpochSince1601;
}

// Local time is UTC for the whole suite, so every date text is fixed.
class UtcZone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

inline void SetText(WCHAR (&field)[ZQSDB_TEXT_CHARS], const char* text) {
    KvUtf8ToUtf16(field, ZQSDB_TEXT_CHARS, text);
}

}  // namespace agent_state_test
