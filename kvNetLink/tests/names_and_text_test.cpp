/*
 * Tests the error-name table, ZQNET_chomp and the conversions that map each byte to the UTF-16
 * code of equal value and back.
 */
#include <kvNetLink.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorNames, EveryCodeHasItsNameAndNothingElseHasOne) {
    int named = 0;
    // Scanning 0 to 17999 shows exactly 39 codes are named. 17009 and 17055 sit unnamed next to
    // named codes.
    for (UINT32 code = 0; code < 18000; ++code) {
        if (ZQNET_ErrCodeToStr(code) != nullptr) {
            ++named;
        }
    }
    EXPECT_EQ(named, 39);
    EXPECT_EQ(std::u16string(ZQNET_ErrCodeToStr(0)), u"ZQNET_SUCCESS");
    EXPECT_EQ(std::u16string(ZQNET_ErrCodeToStr(17022)), u"ZQNET_ERR_NETAPI_CLTPWD_FAIL");
    EXPECT_EQ(std::u16string(ZQNET_ErrCodeToStr(17054)), u"ZQNET_ERR_WINEVT_FMTMSGFAIL");
    EXPECT_EQ(ZQNET_ErrCodeToStr(17009), nullptr);
    EXPECT_EQ(ZQNET_ErrCodeToStr(17055), nullptr);
}

// Chomp cuts at the last CR, then at the last LF in what remains. For example, "one\r\ntwo\r\n"
// becomes "one\r\ntwo", then "one\r".
TEST(TextHelpers, ChompCutsAtLastCarriageReturnThenLastLineFeed) {
    struct Case {
        const WCHAR* text;
        const WCHAR* expected;
    } cases[] = {
        {u"line\r\n", u"line"}, {u"line", u"line"}, {u"one\r\ntwo\r\n", u"one\r"},
        {u"one\ntwo", u"one"},  {u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string text = c.text;
        EXPECT_EQ(ZQNET_chomp(text.data()), 0u);
        EXPECT_EQ(std::u16string(text.c_str()), c.expected);
    }
    EXPECT_EQ(ZQNET_chomp(nullptr), 0u);
}

TEST(TextHelpers, ConversionPairIsByteForCode) {
    WCHAR wide[8];
    // Byte 0xE9 becomes U+00E9. A buffer of 3 for "abcd" returns 80 and keeps "ab" plus the
    // terminator.
    EXPECT_EQ(ZQNET_sctowc(wide, 8, "\xe9t\xe9"), 0);
    EXPECT_EQ(std::u16string(wide), u"\u00e9t\u00e9");
    EXPECT_EQ(ZQNET_sctowc(wide, 3, "abcd"), 80);
    EXPECT_EQ(std::u16string(wide), u"ab");

    char narrow[8];
    EXPECT_EQ(ZQNET_wctosc(narrow, 8, u"\u00e9t"), 0);
    EXPECT_EQ(std::string(narrow), "\xe9t");
    // A code above 0xFF returns 42 and leaves an empty string.
    EXPECT_EQ(ZQNET_wctosc(narrow, 8, u"a\u0100"), 42);
    EXPECT_EQ(std::string(narrow), "");
}

}  // namespace
