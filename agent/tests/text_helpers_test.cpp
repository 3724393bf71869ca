// The fixed wide buffers, the placeholders and the backup-time display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

#include "agent_globals.h"
#include "text_helpers.h"

namespace {

// Reads the buffer as char16_t units up to its first zero unit, so the returned length shows where
// the terminator was written.
std::u16string BufferText(const kvagent::WideBuffer& buffer) {
    return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

// 511 units fit with the NUL; one more is cut, and a pair straddling the
// last unit is dropped whole rather than halved.
TEST(AgentText, AgentTextWideBufferFitsOrCutsWholeCharacters) {
    const wxString face = wxString::FromUTF8("\xf0\x9f\x98\x80");  // U+1F600, two UTF-16 units
    struct Case {
        wxString text;
        bool fits;
        size_t units;
        char16_t last;
    };
    // Worked cases: 509 'a' plus the pair is 511 units and fits, ending on the low surrogate
    // 0xDE00; 510 'a' plus the pair needs 512, so the pair is dropped and 510 units remain, ending
    // on 'a'. The path is "C:\" plus two characters, 5 units.
    const Case cases[] = {
        {wxString(), true, 0, 0},
        {wxString('a', 511), true, 511, u'a'},
        {wxString('a', 512), false, 511, u'a'},
        {wxString('a', 509) + face, true, 511, 0xDE00},
        {wxString('a', 510) + face, false, 510, u'a'},
        {wxString('a', 510) + face + "b", false, 510, u'a'},
        {wxString::FromUTF8("C:\\\xe6\x97\xa5\xe6\x9c\xac"), true, 5, 0x672C},
    };
    for (const Case& c : cases) {
        // Filled with a nonzero unit first, so only a terminator the call writes can end the
        // string that BufferText reads.
        kvagent::WideBuffer buffer;
        for (WCHAR& unit : buffer) {
            unit = 0x7777;
        }
        EXPECT_EQ(kvagent::ToWideBuffer(c.text, buffer), c.fits) << c.text.length();
        std::u16string got = BufferText(buffer);
        EXPECT_EQ(got.size(), c.units);
        if (!got.empty()) {
            EXPECT_EQ(got.back(), c.last);
        }
        // The last slot is zero in every case, the empty, fitting and cut texts alike.
        EXPECT_EQ(buffer[511], 0);
    }
}

// A trailing "%" with no letter after it is kept as it is.
TEST(AgentText, AgentTextExpandsPlaceholders) {
    EXPECT_EQ(kvagent::ExpandText("%P Agent: Error"), "Korvane Agent: Error");
    EXPECT_EQ(kvagent::ExpandText("a%Nb"), "a\nb");
    EXPECT_EQ(kvagent::ExpandText("%P%N%P"), "Korvane\nKorvane");
    EXPECT_EQ(kvagent::ExpandText("plain 100%"), "plain 100%");
}

// The month index is zero-based, and any index outside 0 to 11 gives a single space.
TEST(AgentText, AgentTextMonthAbbrev) {
    EXPECT_EQ(kvagent::MonthAbbrev(0), "Jan");
    EXPECT_EQ(kvagent::MonthAbbrev(11), "Dec");
    EXPECT_EQ(kvagent::MonthAbbrev(12), " ");
    EXPECT_EQ(kvagent::MonthAbbrev(-1), " ");
}

// Pins TZ to UTC for each test so the expected hours hold on any host, then restores the earlier
// TZ or unsets it, and clears UiLanguage for the next test.
class AgentTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = getenv("TZ");
        hadZone_ = zone != nullptr;
        zone_ = hadZone_ ? zone : "";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        kvagent::UiLanguage.clear();
        if (hadZone_) {
            setenv("TZ", zone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool hadZone_ = false;
    std::string zone_;
};

// 2013-02-22 14:05:09 UTC in seconds since 1601.
constexpr std::uint64_t kMoment = 11644473600ull + 1361541909ull;

// Only "ja_JP" switches to year/month/day; "zh_TW" keeps the default form. One day (86400 s)
// before the Unix epoch gives midnight of 31 Dec 1969.
TEST_F(AgentTime, AgentTimeFormsByLanguage) {
    EXPECT_EQ(kvagent::FormatBackupTime(kMoment), "22 Feb 2013, 14:05");
    kvagent::UiLanguage = "ja_JP";
    EXPECT_EQ(kvagent::FormatBackupTime(kMoment), "2013/02/22, 14:05");
    kvagent::UiLanguage = "zh_TW";
    EXPECT_EQ(kvagent::FormatBackupTime(kMoment), "22 Feb 2013, 14:05");
    // Before 1970 is still a moment.
    kvagent::UiLanguage.clear();
    EXPECT_EQ(kvagent::FormatBackupTime(11644473600ull - 86400), "31 Dec 1969, 00:00");
}

// 0, the Unix epoch and moments the C library cannot place give nothing.
TEST_F(AgentTime, AgentTimeUnconvertibleIsEmpty) {
    // Each value is checked in both the default and the "ja_JP" form.
    for (std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{11644473600ull},
          std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0x8000000000000000ull},
          std::uint64_t{11644473600ull + 0x0100000000000000ull}}) {
        EXPECT_EQ(kvagent::FormatBackupTime(value), "") << value;
        kvagent::UiLanguage = "ja_JP";
        EXPECT_EQ(kvagent::FormatBackupTime(value), "") << value;
        kvagent::UiLanguage.clear();
    }
}

}  // namespace
