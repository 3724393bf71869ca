// Names of result codes, bus types, disk states and internal codes, the
// snapshot type test and the text conversions.
#include <string>

#include <gtest/gtest.h>

#include <kvDiskProbe.h>

#include "disk_log.h"

namespace kvprobe::test {
namespace {

// Turns a null name into the text "<null>", so a missing name still compares as a string in
// EXPECT_EQ and the failure message shows it.
std::u16string Name(const WCHAR* name) {
    return name != nullptr ? name : u"<null>";
}

TEST(Names, ResultCodesHaveTheirNamesAndNothingElseHasOne) {
    EXPECT_EQ(Name(ZQPRB_ErrCodeToStr(0)), u"ZQPRB_SUCCESS");
    EXPECT_EQ(Name(ZQPRB_ErrCodeToStr(16006)), u"ZQPRB_ERR_COMPARETOC_OPENERR");
    EXPECT_EQ(Name(ZQPRB_ErrCodeToStr(16064)), u"ZQPRB_ERR_READ_TOCSTRUCT_RDERR");
    EXPECT_EQ(Name(ZQPRB_ErrCodeToStr(16093)), u"ZQPRB_ERR_DEFRAG_MSG71");
    // Counting every code in [0, 70000) that has a name pins the size of the whole table at 54, so
    // a name added or dropped anywhere is caught even though only four names are checked by their
    // text.
    int named = 0;
    for (UINT32 code = 0; code < 70000; ++code) {
        named += ZQPRB_ErrCodeToStr(code) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(named, 54);
    // These are neighbours of named codes, such as 16010 and 16094, plus the top of the UINT32
    // range; each one must give null rather than a nearby entry.
    for (UINT32 code : {1u, 15999u, 16010u, 16018u, 16055u, 16079u, 16094u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ZQPRB_ErrCodeToStr(code), nullptr) << code;
    }
}

TEST(Names, BusTypesKeepTheirTrailingBlanks) {
    struct Case {
        UINT32 busType;
        const char16_t* name;
    } cases[] = {{0, u"Unknown"},
                 {1, u"SCSI"},
                 {3, u"ATA"},
                 {4, u"Firewire 1394"},
                 {5, u"SSA "},
                 {7, u"USB "},
                 {11, u"SATA "},
                 {12, u"Secure Digital "},
                 {13, u"MultiMediaCard "},
                 {16, u"SATA "},
                 {127, u"MaxReserved "},
                 {14, u"<null>"},
                 {15, u"<null>"},
                 {17, u"<null>"},
                 {128, u"<null>"}};
    // Names are compared exactly, trailing blanks included; both 11 and 16 give "SATA ", and the
    // gaps 14, 15 and 17 and anything above 127 give null.
    for (const Case& c : cases) {
        EXPECT_EQ(Name(ZQPRB_DiskTypeToStr(c.busType)), c.name) << c.busType;
    }
}

TEST(Names, DiskStates) {
    const char16_t* names[] = {u"Empty", u"MBR", u"Dynamic", u"GPT", u"RAW", u"<null>"};
    // Status 5 is one past RAW, so the last check proves that the state table ends there.
    for (UINT32 status = 0; status < 6; ++status) {
        EXPECT_EQ(Name(ZQPRB_DiskStatToStr(status)), names[status]);
    }
}

TEST(Names, InternalCodes) {
    EXPECT_EQ(Name(InternalCodeName(0)), u"KVZ_SUCCESS");
    EXPECT_EQ(Name(InternalCodeName(999)), u"KVZ_PARAM_INVALID");
    EXPECT_EQ(Name(InternalCodeName(9109)), u"KVZ_FS_PERMISSIONS");
    EXPECT_EQ(Name(InternalCodeName(160018)), u"KVZ_DISK_BITMAP_INVALID");
    // 9110 and 160019 are each one past a named code, while 2 and 10021 fall between names; all of
    // them must give null.
    for (UINT32 code : {2u, 9110u, 10021u, 160019u}) {
        EXPECT_EQ(InternalCodeName(code), nullptr) << code;
    }
}

TEST(Names, SnapshotTypes) {
    // Only the seven listed ids count as snapshot types, and every other id below 300 must return
    // 0.
    for (UINT32 fsid = 0; fsid < 300; ++fsid) {
        bool expected = fsid == 1 || fsid == 4 || fsid == 6 || fsid == 7 || fsid == 11 ||
                        fsid == 12 || fsid == 14;
        EXPECT_EQ(ZQPRB_CheckVSSFSID(fsid), expected ? 1u : 0u) << fsid;
    }
}

TEST(TextConversion, ByteForCodeBothWays) {
    WCHAR wide[8];
    // Each byte becomes the code unit of the same value, so the byte 0xE9 comes back as U+00E9.
    EXPECT_EQ(ZQPRB_sctowc(wide, 8, "a\xE9z"), 0);
    EXPECT_EQ(std::u16string(wide), u"a\u00E9z");
    // With room for 3 units, "abcdef" fails with 80 but still leaves "ab" and a terminator in the
    // buffer.
    EXPECT_EQ(ZQPRB_sctowc(wide, 3, "abcdef"), 80);
    EXPECT_EQ(std::u16string(wide), u"ab");

    char narrow[8];
    EXPECT_EQ(ZQPRB_wctosc(narrow, 8, u"a\u00E9z"), 0);
    EXPECT_EQ(std::string(narrow), "a\xE9z");
    EXPECT_EQ(ZQPRB_wctosc(narrow, 4, u"abcdef"), 80);
    EXPECT_EQ(std::string(narrow), "abc");
    // U+0100 has no single-byte form, so the call returns 42 and leaves an empty string, with the
    // first byte 0.
    EXPECT_EQ(ZQPRB_wctosc(narrow, 8, u"a\u0100z"), 42);
    EXPECT_EQ(narrow[0], 0);
}

}  // namespace
}  // namespace kvprobe::test
