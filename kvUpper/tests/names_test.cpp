// Result-code names, the text conversions and the codes the library sends.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include <gtest/gtest.h>

#include <string>

#include "filter_stack.h"
#include "send_filter_ioctl.h"

namespace {

// Checks the library's name table, its two text conversions and the code check that
// SendFilterIoctl applies before opening a volume. NameOf turns a null name into "(null)", so null
// and real names compare with one EXPECT_EQ.
std::u16string NameOf(UINT32 code) {
    const WCHAR* name = ZQFLTR_ErrCodeToStr(code);
    return name != nullptr ? name : u"(null)";
}

}  // namespace

// Only 0 and 20001 to 20010 have names; 20000, 20011, 1 and the largest UINT32 give null.
TEST(Names, EveryCodeAndNullPastTheTable) {
    const struct {
        UINT32 code;
        std::u16string name;
    } cases[] = {
        {0, u"ZQFLTR_SUCCESS"},
        {20001, u"ZQFLTR_ERR_IOCTL_INVALID_CODE"},
        {20002, u"ZQFLTR_ERR_IOCTL_INVALID_HANDLE"},
        {20003, u"ZQFLTR_ERR_IOCTL_INVALID_BUFFER"},
        {20004, u"ZQFLTR_ERR_IOCTL_INVALID_INPUT"},
        {20005, u"ZQFLTR_ERR_IOCTL_FAIL"},
        {20006, u"ZQFLTR_ERR_MAPFILE_INVALID_HANDLE"},
        {20007, u"ZQFLTR_ERR_MAPFILE_WRITE"},
        {20008, u"ZQFLTR_ERR_FSF_INVALID_PORT"},
        {20009, u"ZQFLTR_ERR_FSF_INVALID_RETVAL"},
        {20010, u"ZQFLTR_ERR_FSF_INVALID_ERR"},
        {20011, u"(null)"},
        {20000, u"(null)"},
        {1, u"(null)"},
        {0xFFFFFFFFu, u"(null)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, NameOf(c.code)) << c.code;
}

TEST(Names, TextConversionsUnderTheLibraryPrefix) {
    WCHAR wide[8];
    EXPECT_EQ(0, ZQFLTR_sctowc(wide, 8, "4.2.9.0"));
    EXPECT_EQ(std::u16string(u"4.2.9.0"), wide);
    // With room for four WCHARs the text is cut to "4.2" plus its terminator, and a non-zero code
    // comes back.
    EXPECT_EQ(80, ZQFLTR_sctowc(wide, 4, "4.2.9.0"));
    EXPECT_EQ(std::u16string(u"4.2"), wide);
    char narrow[4];
    EXPECT_EQ(0, ZQFLTR_wctosc(narrow, 4, u"K:\\"));
    EXPECT_STREQ("K:\\", narrow);
    // U+0100 gives 42 and a null target gives 22; only a complete conversion gives 0.
    EXPECT_EQ(42, ZQFLTR_wctosc(narrow, 4, u"\u0100"));
    EXPECT_EQ(22, ZQFLTR_wctosc(nullptr, 4, u"x"));
}

// 0x222442 and 0x222481 are not multiples of four, so they are refused even though they lie among
// the sent codes.
TEST(SentCodes, OnlyTheFilterCodesInStepsOfFour) {
    const struct {
        DWORD code;
        bool sent;
    } cases[] = {
        {0x222440, true},  {0x222464, true},  {0x222480, true},  {0x222498, true},
        {0x22248C, true},  {0x22243C, false}, {0x222468, false}, {0x22247C, false},
        {0x22249C, false}, {0x222442, false}, {0x222481, false}, {0x90000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sent, kvupper::IsSentFilterCode(c.code)) << std::hex << c.code;
}

TEST(SentCodes, AnotherCodeEndsBeforeTheVolumeIsOpened) {
    FilterStack stack;
    // The code is checked first, so a refused code never opens the volume or sends a request.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_CODE,
              kvupper::SendFilterIoctl(nullptr, nullptr, FilterStack::kLetter, INVALID_HANDLE_VALUE,
                                       0x222468));
    EXPECT_EQ(0, stack.volumeOpens);
    EXPECT_TRUE(stack.requests.empty());
}
