// ZQSDB_sctowc and ZQSDB_wctosc convert byte for code, cut to fit with 80, and
// refuse a character above 255 with an empty out-buffer.
#include <kvStateDb.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CrtText, NarrowToWideMapsEachByteToTheSameCode) {
    WCHAR out[8];
    EXPECT_EQ(0, ZQSDB_sctowc(out, 8, "a\xE9\xFF"));
    EXPECT_EQ(std::u16string(out), u"a\u00E9\u00FF");
}

TEST(CrtText, WideToNarrowMapsEachCodeToTheSameByte) {
    char out[8];
    EXPECT_EQ(0, ZQSDB_wctosc(out, 8, u"a\u00E9"));
    EXPECT_EQ(std::string(out), "a\xE9");
}

TEST(CrtText, TextTooLongIsCutTerminatedAndReported) {
    WCHAR wide[4];
    EXPECT_EQ(KV_CRT_STRUNCATE, ZQSDB_sctowc(wide, 4, "abcdef"));
    EXPECT_EQ(std::u16string(wide), u"abc");
    char narrow[4];
    EXPECT_EQ(KV_CRT_STRUNCATE, ZQSDB_wctosc(narrow, 4, u"abcdef"));
    EXPECT_EQ(std::string(narrow), "abc");
}

TEST(CrtText, CharacterAboveByteRangeLeavesEmptyBuffer) {
    char out[8] = "xxxxxxx";
    EXPECT_EQ(KV_CRT_EILSEQ, ZQSDB_wctosc(out, 8, u"ab\u0100"));
    EXPECT_EQ(out[0], 0);
}

}  // namespace
