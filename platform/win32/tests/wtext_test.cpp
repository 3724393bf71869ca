/*
 * Tests the layer's wide-string helpers: length, bounded copy and append, comparisons, searches,
 * and conversions between UTF-16, UTF-8 and byte-per-character text. Bounded calls that run out of
 * room write as much as fits plus a terminator and return KV_CRT_STRUNCATE. A character that
 * cannot be converted instead leaves the buffer empty and returns KV_CRT_EILSEQ.
 */
#include <win32/wtext.h>

#include <gtest/gtest.h>
#include <string>

TEST(WideText, LengthCopyAndAppendAreBoundedAndTerminated) {
    EXPECT_EQ(KvWcsLen(u""), 0u);
    EXPECT_EQ(KvWcsLen(u"Korvane"), 7u);

    WCHAR buf[4];
    EXPECT_EQ(KvWcsCopy(buf, 4, u"abc"), KV_CRT_OK);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // "abcd" needs five units with its terminator, so a buffer of four keeps "abc".
    EXPECT_EQ(KvWcsCopy(buf, 4, u"abcd"), KV_CRT_STRUNCATE);
    EXPECT_EQ(std::u16string(buf), u"abc");

    WCHAR joined[8] = u"ab";
    EXPECT_EQ(KvWcsAppend(joined, 8, u"cd"), KV_CRT_OK);
    EXPECT_EQ(std::u16string(joined), u"abcd");
    // Appending six characters to "abcd" in 8 units keeps three of them: seven characters and the
    // terminator.
    EXPECT_EQ(KvWcsAppend(joined, 8, u"efghij"), KV_CRT_STRUNCATE);
    EXPECT_EQ(std::u16string(joined), u"abcdefg");
}

TEST(WideText, CompareIgnoringCase) {
    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        int sign;
    } cases[] = {
        {u"KVAgent.db", u"kvagent.DB", 0},
        {u"\u00c9T\u00c9", u"\u00e9t\u00e9", 0},  // Latin-1 letters
        {u"abc", u"abd", -1},
        {u"abc", u"ab", 1},
        {u"", u"", 0},
    };
    for (const Case& c : cases) {
        int r = KvWcsICmp(c.a, c.b);
        // The result is reduced to -1, 0 or 1, since only its sign is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << kv::ToUtf8(c.a) << " vs " << kv::ToUtf8(c.b);
    }
    // A count of 9 compares only "Global\QM" against "GLOBAL\qm", so the differing last letters
    // are not reached.
    EXPECT_EQ(KvWcsNICmp(u"Global\\QM_X", u"GLOBAL\\qm_y", 9), 0);
    EXPECT_NE(KvWcsCmp(u"A", u"a"), 0);
}

TEST(WideText, SearchFunctions) {
    const WCHAR* path = u"C:\\dir\\file.txt";
    // The first backslash follows "C:" at index 2, the last is at 6, and "file" starts at 7.
    EXPECT_EQ(KvWcsChr(path, u'\\') - path, 2);
    EXPECT_EQ(KvWcsRChr(path, u'\\') - path, 6);
    EXPECT_EQ(KvWcsStr(path, u"file") - path, 7);
    EXPECT_EQ(KvWcsStr(path, u"none"), nullptr);
}

TEST(WideText, ByteForCodeConversions) {
    WCHAR wide[8];
    // Each byte maps to the character of the same value, so 0xE9 becomes U+00E9, and back again.
    EXPECT_EQ(KvNarrowToWide(wide, 8, "a\xE9z"), KV_CRT_OK);
    EXPECT_EQ(std::u16string(wide), u"a\u00e9z");
    // Capacity 3 keeps two characters and the terminator.
    EXPECT_EQ(KvNarrowToWide(wide, 3, "abcdef"), KV_CRT_STRUNCATE);
    EXPECT_EQ(std::u16string(wide), u"ab");

    char narrow[8];
    EXPECT_EQ(KvWideToNarrow(narrow, 8, u"a\u00e9z"), KV_CRT_OK);
    EXPECT_EQ(std::string(narrow), "a\xE9z");
    EXPECT_EQ(KvWideToNarrow(narrow, 3, u"abcdef"), KV_CRT_STRUNCATE);
    EXPECT_EQ(std::string(narrow), "ab");
    // A character above 255 leaves the buffer empty.
    EXPECT_EQ(KvWideToNarrow(narrow, 8, u"ab\u0100"), KV_CRT_EILSEQ);
    EXPECT_EQ(narrow[0], 0);
}

TEST(WideText, Utf8RoundTripIncludingSurrogatePairs) {
    const char* utf8 =
        "C:\\Donn\xC3\xA9"
        "es \xF0\x9F\x98\x80";
    WCHAR wide[32];
    ASSERT_EQ(KvUtf8ToUtf16(wide, 32, utf8), KV_CRT_OK);
    // "C:\Données " is 11 units and the emoji a surrogate pair, for 13 in all.
    EXPECT_EQ(KvWcsLen(wide), 13u);  // the emoji takes two units
    char back[64];
    ASSERT_EQ(KvUtf16ToUtf8(back, 64, wide), KV_CRT_OK);
    EXPECT_STREQ(back, utf8);
    // The string helpers give the same results as the bounded converters.
    EXPECT_EQ(kv::ToUtf16(utf8), std::u16string(wide));
    EXPECT_EQ(kv::ToUtf8(wide), utf8);
}

TEST(WideText, Utf8ErrorsAndCuts) {
    WCHAR wide[4];
    // An overlong form is refused whole, so nothing is written before the terminator.
    EXPECT_EQ(KvUtf8ToUtf16(wide, 4, "\xC0\x80"), KV_CRT_EILSEQ);  // overlong
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(KvUtf8ToUtf16(wide, 4, "abcdef"), KV_CRT_STRUNCATE);
    EXPECT_EQ(std::u16string(wide), u"abc");

    // A high surrogate with no low one after it has no UTF-8 form, so the conversion fails.
    const WCHAR lone[] = {u'a', 0xD800, 0};
    char narrow[8];
    EXPECT_EQ(KvUtf16ToUtf8(narrow, 8, lone), KV_CRT_EILSEQ);
    EXPECT_EQ(narrow[0], 0);
    // A multi-byte character is never split by a cut.
    EXPECT_EQ(KvUtf16ToUtf8(narrow, 3, u"a\u00e9"), KV_CRT_STRUNCATE);
    EXPECT_STREQ(narrow, "a");
}
