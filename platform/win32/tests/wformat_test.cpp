/*
 * Tests KvFormatW and KvFormatA, the layer's printf-style formatters for wide and narrow text, on
 * the conversions used by log lines, file texts and messages. The helpers format into a 512-unit
 * buffer and also check that the returned count equals the length written. As a result, each
 * expectation covers both the text and the return value. Further tests cover pointers, cutting to
 * a small capacity, and an unknown conversion.
 */
#include <win32/wformat.h>
#include <win32/wtext.h>

#include <gtest/gtest.h>
#include <string>

namespace {

// Converts a wide result to UTF-8 so that expectations can be plain string literals.
std::string W(const WCHAR* text) {
    return kv::ToUtf8(text);
}

template <typename... Args>
std::string FormatW(const WCHAR* format, Args... args) {
    WCHAR out[512];
    // The capacity is counted in WCHARs here and in bytes for the narrow formatter, via sizeof.
    int n = KvFormatW(out, 512, format, args...);
    EXPECT_EQ(static_cast<size_t>(n), KvWcsLen(out));
    return W(out);
}

template <typename... Args>
std::string FormatA(const char* format, Args... args) {
    char out[512];
    int n = KvFormatA(out, sizeof out, format, args...);
    EXPECT_EQ(static_cast<size_t>(n), std::string(out).size());
    return out;
}

}  // namespace

// The conversions that the system's log lines, file texts and messages use.
TEST(Formatter, WideCases) {
    // In the wide formatter, %S and %C take narrow arguments, the other width, while %s and %c
    // take wide ones.
    EXPECT_EQ(FormatW(u"[%u][%S]: %S", 16001u, "PROBE", "disk"), "[16001][PROBE]: disk");
    EXPECT_EQ(FormatW(u"%s\\%s", u"C:\\ProgramData", u"Korvane"), "C:\\ProgramData\\Korvane");
    EXPECT_EQ(FormatW(u"%c:", u'D'), "D:");
    EXPECT_EQ(FormatW(u"%C", 'x'), "x");
    EXPECT_EQ(FormatW(u"%d|%d", -42, 7), "-42|7");
    EXPECT_EQ(FormatW(u"%lu", 4294967295u), "4294967295");
    EXPECT_EQ(FormatW(u"%I64u", 18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(FormatW(u"%02d/%02d/%04d", 3, 12, 2026), "03/12/2026");
    // The width is a minimum: 125 needs three digits and is not cut, while 5 becomes 05.
    EXPECT_EQ(FormatW(u"%02llu:%02llu", 125ull, 5ull), "125:05");
    EXPECT_EQ(FormatW(u"%04X", 0xBEu), "00BE");
    // X or x chooses the digit case separately for each conversion.
    EXPECT_EQ(FormatW(u"%02X%02x", 0xABu, 0xCDu), "ABcd");
    EXPECT_EQ(FormatW(u"%08lX", 0x53C000u), "0053C000");
    EXPECT_EQ(FormatW(u"0x%X", 0xC0000022u), "0xC0000022");
    EXPECT_EQ(FormatW(u"0x%08lx", 0x1234u), "0x00001234");
    EXPECT_EQ(FormatW(u"%0.2f %s", 1.5, u"KiB"), "1.50 KiB");
    EXPECT_EQ(FormatW(u"%-5s|%5s", u"ab", u"cd"), "ab   |   cd");
    EXPECT_EQ(FormatW(u"%.3s", u"abcdef"), "abc");
    EXPECT_EQ(FormatW(u"%%"), "%");
    // A null string argument prints "(null)" instead of being read.
    EXPECT_EQ(FormatW(u"%s", static_cast<const WCHAR*>(nullptr)), "(null)");
    EXPECT_EQ(FormatW(u"%I64d", -5ll), "-5");
    // The star takes the width from the argument before the value, so width 4 puts three spaces
    // before 9.
    EXPECT_EQ(FormatW(u"%*d", 4, 9), "   9");
    // The l and h prefixes name the width explicitly, wide and narrow, whichever formatter is
    // used.
    EXPECT_EQ(FormatW(u"%ls|%hs", u"wide", "narrow"), "wide|narrow");
}

TEST(Formatter, NarrowCasesTakeTheOtherTextWidthWithCapitalS) {
    EXPECT_EQ(FormatA("%s-%S", "narrow", u"wide"), "narrow-wide");
    EXPECT_EQ(FormatA("%c%C", 'a', u'b'), "ab");
    EXPECT_EQ(FormatA("QMFL_%u: Offset: %I64u, Len: %u\n", 2u, 63488ull, 4096u),
              "QMFL_2: Offset: 63488, Len: 4096\n");
}

TEST(Formatter, PointerIsZeroPaddedUpperHex) {
    std::string text = FormatA("%p", reinterpret_cast<void*>(0xABCu));
    // The pointer is printed at full width, two hex digits per byte of a pointer, so 0xABC gets
    // leading zeros.
    EXPECT_EQ(text.size(), 2 * sizeof(void*));
    EXPECT_EQ(text.substr(text.size() - 3), "ABC");
    EXPECT_EQ(text.find_first_not_of('0'), text.size() - 3);
}

TEST(Formatter, CutsToCapacityAndReportsTheWholeLength) {
    WCHAR out[6];
    // Capacity 6 holds five characters and the terminator. The return is 8, the length the whole
    // text would need.
    int n = KvFormatW(out, 6, u"%s", u"abcdefgh");
    EXPECT_EQ(n, 8);
    EXPECT_EQ(W(out), "abcde");

    char narrow[1];
    // With capacity 1 only the terminator fits, yet the return still counts the four digits of
    // 1234.
    EXPECT_EQ(KvFormatA(narrow, 1, "%d", 1234), 4);
    EXPECT_EQ(narrow[0], 0);
}

TEST(Formatter, UnknownConversionIsAnError) {
    char out[16];
    // An unknown conversion makes the whole call return -1.
    EXPECT_EQ(KvFormatA(out, sizeof out, "%q"), -1);
}
