// Windows class, helper program and command line.
#include "helper_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvshadow::WindowsVersion;

// By the cases, 5.1 without WOW64 is the XP class, and 5.2 through 6.2 without WOW64 are the 32
// class. 5.1 through 6.2 under WOW64 are the WOW64 class. Version 5.0, 6.3 or later, platform 1
// and an unknown version all give none, with or without WOW64.
TEST(ShadowHelperChoice, WindowsClassByVersion) {
    struct Case {
        WindowsVersion version;
        UINT32 windowsClass;
    } cases[] = {
        {{true, 2, 5, 1, false}, ZQVSS_WINCLASS_XP32},
        {{true, 2, 5, 2, false}, ZQVSS_WINCLASS_32},
        {{true, 2, 6, 0, false}, ZQVSS_WINCLASS_32},
        {{true, 2, 6, 1, false}, ZQVSS_WINCLASS_32},
        {{true, 2, 6, 2, false}, ZQVSS_WINCLASS_32},
        {{true, 2, 5, 1, true}, ZQVSS_WINCLASS_WOW64},
        {{true, 2, 6, 2, true}, ZQVSS_WINCLASS_WOW64},
        {{true, 2, 5, 0, false}, ZQVSS_WINCLASS_NONE},
        {{true, 2, 6, 3, false}, ZQVSS_WINCLASS_NONE},
        {{true, 2, 6, 3, true}, ZQVSS_WINCLASS_NONE},
        {{true, 2, 10, 0, true}, ZQVSS_WINCLASS_NONE},
        {{true, 1, 5, 1, false}, ZQVSS_WINCLASS_NONE},
        {{false, 2, 6, 1, false}, ZQVSS_WINCLASS_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.windowsClass, kvshadow::WindowsClassOf(c.version))
            << c.version.major << "." << c.version.minor << " wow64 " << c.version.wow64;
    }
}

// Each supported class has its own helper program. ZQVSS_WINCLASS_NONE has none, which the start
// turns into ZQVSS_INCORRECT_WIN_VER.
TEST(ShadowHelperChoice, ProgramPerClass) {
    EXPECT_EQ(std::u16string(u"Glimrxp32.exe"), kvshadow::HelperProgramName(ZQVSS_WINCLASS_XP32));
    EXPECT_EQ(std::u16string(u"Glimr32.exe"), kvshadow::HelperProgramName(ZQVSS_WINCLASS_32));
    EXPECT_EQ(std::u16string(u"Glimr64.exe"), kvshadow::HelperProgramName(ZQVSS_WINCLASS_WOW64));
    EXPECT_EQ(nullptr, kvshadow::HelperProgramName(ZQVSS_WINCLASS_NONE));
}

// -noasrbcd is added only when NoAsrBcd is exactly 1, so 2 is treated like 0; -vs always ends the
// line.
TEST(ShadowHelperChoice, NoAsrBcdOnlyWhenExactlyOne) {
    struct Case {
        UINT32 noAsrBcd;
        const char16_t* commandLine;
    } cases[] = {
        {0, u"Glimr64.exe -vs"},
        {1, u"Glimr64.exe -noasrbcd -vs"},
        {2, u"Glimr64.exe -vs"},
    };
    for (const Case& c : cases) {
        WCHAR line[64];
        ASSERT_TRUE(kvshadow::BuildHelperCommandLine(line, 64, u"Glimr64.exe", c.noAsrBcd));
        EXPECT_EQ(std::u16string(c.commandLine), std::u16string(line)) << c.noAsrBcd;
    }
    // "Glimr64.exe -vs" needs 15 characters plus a terminator, which an 8-character buffer cannot
    // hold, so building reports failure.
    WCHAR small[8];
    EXPECT_FALSE(kvshadow::BuildHelperCommandLine(small, 8, u"Glimr64.exe", 0));
}

}  // namespace
