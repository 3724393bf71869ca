// wxConfig over the machine's registry, as wxRegConfig: reads the user's hive
// then the machine's, writes the user's; and wx asserts, which go to the
// program's log or fail the test instead of showing a box.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <kvtest/wx_assert.h>
#include <win32/registry.h>
#include <wxwin/asserts.h>
#include <wxwin/registry_config.h>

#include <cstring>
#include <string>

using kv::testing::TestMachine;
using kv::wxwin::RegistryConfig;

namespace {

const char16_t kKey[] = u"Software\\Korvane\\HarnessTest\\Schedule";

void SetString(HKEY hive, const char16_t* name, const std::u16string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The REG_SZ text of a value in one hive; "<absent>" when there is none.
std::u16string GetString(HKEY hive, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return u"<absent>";
    }
    char16_t buffer[256] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<absent>";
}

TEST(WxwinHarnessRegistryConfig, ReadsUserThenMachineAndWritesUser) {
    TestMachine machine;
    SetString(HKEY_LOCAL_MACHINE, u"Start", u"02:00");
    SetString(HKEY_LOCAL_MACHINE, u"Target", u"machine");
    SetString(HKEY_CURRENT_USER, u"Target", u"user");

    RegistryConfig config("HarnessTest", "Korvane");
    config.SetPath("/Schedule");
    EXPECT_EQ(config.Read("Start", "none"), "02:00");   // only the machine has it
    EXPECT_EQ(config.Read("Target", "none"), "user");   // the user's comes first
    EXPECT_EQ(config.Read("Missing", "none"), "none");  // neither
    EXPECT_TRUE(config.HasEntry("Start"));
    EXPECT_TRUE(config.HasGroup("/Schedule"));

    // A write goes to the user's hive; the machine's value stays.
    ASSERT_TRUE(config.Write("Start", "03:30"));
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Start"), u"03:30");
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Start"), u"02:00");
    EXPECT_EQ(config.Read("Start", "none"), "03:30");

    // Numbers as REG_DWORD, relative and absolute paths.
    ASSERT_TRUE(config.Write("Retries", 4L));
    EXPECT_EQ(config.ReadLong("/Schedule/Retries", 0), 4);
    config.SetPath("..");
    EXPECT_EQ(config.GetPath(), "");
    EXPECT_EQ(config.Read("Schedule/Target", "none"), "user");

    // A deletion removes the user's value only: the machine's shows again.
    config.SetPath("/Schedule");
    ASSERT_TRUE(config.DeleteEntry("Start"));
    EXPECT_EQ(config.Read("Start", "none"), "02:00");
}

TEST(WxwinHarnessAsserts, RoutedToTheProgramsLog) {
    std::string logged;
    kv::wxwin::RouteAssertsToLog([&logged](const std::string& line) { logged += line + "\n"; });
    wxFAIL_MSG("the routed assert");
    EXPECT_NE(logged.find("the routed assert"), std::string::npos) << logged;
    wxSetAssertHandler(nullptr);
}

TEST(WxwinHarnessAsserts, HarnessHandlerFailsTheTest) {
    kv::testing::InstallWxAssertHandler();
    EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("an assert in a test"), "an assert in a test");
    wxSetAssertHandler(nullptr);
}

}  // namespace
