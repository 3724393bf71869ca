// The service's stage names and the user's sentences, without a catalog.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "service_error_texts.h"

namespace {

// Listed codes must map to exactly their names. Unnamed codes must give a null pointer from
// ServiceErrCodeToStr and an empty string from ServiceErrName; ServiceErrName is checked only for
// those.
TEST(AgentErrorTexts, AgentErrorTextsNames) {
    struct Case {
        std::int32_t code;
        const wchar_t* name;
    };
    // The unnamed codes sit close to named ones (109 and 122 below 150, 162 just past 161, 100103
    // beside 100105), so only an exact lookup passes, not one that accepts a range.
    const Case cases[] = {
        {0, L"KVWERR_SUCCESS"},
        {155, L"KVWERR_SOFT_CIB_DEFRAG"},
        {150, L"KVWERR_SOFT_CIB_SAVEMAP"},
        {160, L"KVWERR_END_CIB_CANCEL"},
        {161, L"KVWERR_END_CIB_COMPLETE"},
        {100219, L"KVWERR_BSI_NET_WRITEPART"},
        {100105, L"KVWERR_MAP_SIG_FAIL"},
        {109, nullptr},
        {122, nullptr},
        {162, nullptr},
        {100103, nullptr},
        {-1, nullptr},
    };
    for (const Case& c : cases) {
        const wchar_t* name = kvagent::ServiceErrCodeToStr(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.code;
            EXPECT_EQ(kvagent::ServiceErrName(c.code), "") << c.code;
        } else {
            ASSERT_NE(name, nullptr) << c.code;
            EXPECT_EQ(std::wstring(name), std::wstring(c.name));
        }
    }
    // Counts the named codes from -10 through 100299. A total of 51 pins the table's size, so any
    // entry added or dropped in that span shows here even when every listed case still passes.
    int named = 0;
    for (std::int32_t code = -10; code < 100300; ++code) {
        named += kvagent::ServiceErrCodeToStr(code) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(named, 51);
}

// bsi picks BsiErrorMessage, otherwise CibErrorMessage. The second code changes the sentence only
// for some first codes: 121 and 106 give the fragmentation sentence for some second codes and not
// for others.
TEST(AgentErrorTexts, AgentErrorTextsSentences) {
    const std::string fragmented = "Drive(s) too fragmented. Please defragment drive(s).";
    struct Case {
        bool bsi;
        std::int32_t code1;
        std::uint32_t code2;
        std::string text;
    };
    // Codes with no sentence of their own fall back to a general one that differs per function (0,
    // 125 and -3 for backup; 0 and 130 for protection). 107 with 16080 does not get the
    // fragmentation sentence that 106 gets.
    const Case cases[] = {
        {true, 121, 16051, fragmented},
        {true, 121, 16093, fragmented},
        {true, 121, 16079, "Unable to start backup, please restart computer and try again."},
        {true, 121, 16094, "Unable to start backup, please restart computer and try again."},
        {true, 100, 5,
         "Korvane Windows Service error, please restart your computer to rectify this problem."},
        {true, 124, 0,
         "Network connection failure, please check Korvane and network connectivity."},
        {true, 140, 0, "A Shutdown has interrupted the full backup creation process."},
        {true, 0, 0, "Backup error has occurred, please try again."},
        {true, 125, 0, "Backup error has occurred, please try again."},
        {true, -3, 0, "Backup error has occurred, please try again."},
        {false, 106, 16080, fragmented},
        {false, 106, 0, "Continuous Protection error, please restart computer and try again."},
        {false, 107, 16080, "Continuous Protection error, please restart computer and try again."},
        {false, 104, 0, "This is a Korvane recovered system, please start a new backup."},
        {false, 160, 0,
         "Cancel Protection failed, please restart Korvane Agent to rectify this problem."},
        {false, 0, 0, "Windows busy. Synchronization will resume later."},
        {false, 130, 0, "Windows busy. Synchronization will resume later."},
    };
    for (const Case& c : cases) {
        wxString text = c.bsi ? kvagent::BsiErrorMessage(c.code1, c.code2)
                              : kvagent::CibErrorMessage(c.code1, c.code2);
        // Compared as UTF-8 bytes, so the wxString results are checked against plain std::string
        // expectations.
        EXPECT_EQ(text.utf8_string(), c.text)
            << (c.bsi ? "bsi " : "cib ") << c.code1 << " " << c.code2;
    }
}

}  // namespace
