// A machine whose Windows no helper serves: the start refuses before it creates
// anything.
#include "shadow_machine.h"

#include <kv/snap_data_file.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Registered globally below, so the simulated machine reports Windows 10.0 for every test in this
// program and is stopped after the last one.
class NewerWindowsMachine : public ::testing::Environment {
public:
    void SetUp() override {
        shadowtest::MachineOptions options;
        options.major = 10;
        options.minor = 0;
        shadowtest::StartMachine(options);
    }
    void TearDown() override { shadowtest::StopMachine(); }
};
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new NewerWindowsMachine);

TEST(ShadowVersion, UnsupportedWindowsCreatesNothing) {
    // Helper faults are armed even though the start is expected to refuse before it reaches any
    // helper.
    shadowtest::SetHelperFaults("invented-snapshots record-start");
    auto params = shadowtest::NewRecord({u"C:"});
    EXPECT_EQ(ZQVSS_INCORRECT_WIN_VER, ZQVSS_vss_start(params.get()));
    EXPECT_EQ(ZQVSS_INCORRECT_WIN_VER, +params->Status);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperEvent);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperProcess);
    // A null handle shows that no event of this name exists on the machine.
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, KV_SNAP_EVENT_NAME));
    EXPECT_FALSE(std::filesystem::exists(shadowtest::ExchangeFile()));
    EXPECT_EQ("", shadowtest::HelperCommandLine());

    WCHAR version[20];
    UINT32 number = 0;
    // Seeded with 9 so that the check below proves ZQVSS_getversion wrote the class itself.
    UINT32 windowsClass = 9;
    EXPECT_EQ(0u, ZQVSS_getversion(version, &number, &windowsClass));
    EXPECT_EQ(std::u16string(u"1.1.6.0"), std::u16string(version));
    EXPECT_EQ(1u, number);
    EXPECT_EQ(ZQVSS_WINCLASS_NONE, windowsClass);
}

}  // namespace
