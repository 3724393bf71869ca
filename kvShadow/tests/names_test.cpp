// Code names and the text conversion pair.
#include <kvShadow.h>
#include <win32/wtext.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Maps a null lookup result to the marker "<null>", so named and unnamed codes can be checked in
// one table of text pairs.
std::u16string NameOf(UINT32 code) {
    const WCHAR* name = ZQVSS_ErrCodeToStr(code);
    return name == nullptr ? std::u16string(u"<null>") : std::u16string(name);
}

// Counts every code below 51000 that has a name. The expected 76 is 1 + 15 + 46 + 14, the sizes of
// the four ranges whose ends the next test checks: 0, 50000–50014, 50020–50065 and 50080–50093.
TEST(ShadowCodeNames, NamesTheSeventySixCodesAndNothingElse) {
    int named = 0;
    for (UINT32 code = 0; code < 51000; ++code) {
        if (ZQVSS_ErrCodeToStr(code) != nullptr) {
            ++named;
        }
    }
    EXPECT_EQ(76, named);
}

// Pins each named range by its first and last code and by the unnamed code just outside it.
// 0xFFFFFFFF checks the top of the UINT32 range.
TEST(ShadowCodeNames, BoundariesOfEachRange) {
    struct Case {
        UINT32 code;
        const char16_t* name;
    } cases[] = {
        {0, u"ZQVSS_SUCCESS"},
        {1, u"<null>"},
        {49999, u"<null>"},
        {50000, u"ZQVSS_INCORRECT_WIN_VER"},
        {50014, u"ZQVSS_INIT_INVALID_HANDLE"},
        {50015, u"<null>"},
        {50019, u"<null>"},
        {50020, u"ZQVSS_ERR_EVENT_HANDLE"},
        {50058, u"ZQVSS_ERR_DO_SNAP_FAIL"},
        {50065, u"ZQVSS_ERR_BACKUP_COMPLETE_POINTER"},
        {50066, u"<null>"},
        {50079, u"<null>"},
        {50080, u"ZQVSS_ERR_GLIMR64_FAIL"},
        {50093, u"ZQVSS_EXIT_PROCESS64_FAIL"},
        {50094, u"<null>"},
        {0xFFFFFFFFu, u"<null>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::u16string(c.name), NameOf(c.code)) << c.code;
    }
}

TEST(ShadowTextConversion, ByteForCodeBothWays) {
    WCHAR wide[8];
    // The single byte 0xE9 comes out as the single unit U+00E9, and the conversion back maps
    // U+00FF to the byte 0xFF. So each byte value becomes the code of the same number, and the
    // reverse holds.
    EXPECT_EQ(0, ZQVSS_sctowc(wide, 8, "C:\xE9"));
    EXPECT_EQ(std::u16string(u"C:\u00E9"), std::u16string(wide));

    char narrow[8];
    EXPECT_EQ(0, ZQVSS_wctosc(narrow, 8, u"D:\u00FF"));
    EXPECT_EQ(std::string("D:\xFF"), std::string(narrow));
}

TEST(ShadowTextConversion, CutTextIsTerminatedAndWideBeyondByteIsRefused) {
    WCHAR wide[4];
    // A 4-unit destination holds three characters and the terminator, so "abcdef" is cut to "abc"
    // and still terminated. The cut is reported as a nonzero result, not as success.
    EXPECT_EQ(80, ZQVSS_sctowc(wide, 4, "abcdef"));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(wide));

    char narrow[8] = "xxxxxxx";
    // U+0100 has no single-byte form, so the call refuses. It leaves empty text rather than the
    // partial "a" or the preset "xxxxxxx".
    EXPECT_EQ(42, ZQVSS_wctosc(narrow, 8, u"a\u0100b"));
    EXPECT_EQ(std::string(), std::string(narrow));
}

}  // namespace
