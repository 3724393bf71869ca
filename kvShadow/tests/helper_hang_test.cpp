// A shadow-copy helper that hangs alive without ever answering, on a machine
// whose clock runs 600 times fast: the start's 30 minutes of machine time for
// the answer pass in 3 s.
#include "shadow_machine.h"

#include <win32/windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using shadowtest::BackgroundStart;

class FastMachine : public ::testing::Environment {
public:
    void SetUp() override {
        shadowtest::MachineOptions options;
        options.clockRate = 600;
        shadowtest::StartMachine(options);
    }
    void TearDown() override { shadowtest::StopMachine(); }
};
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new FastMachine);

constexpr ULONGLONG kAnswerLimitMs = 30ull * 60 * 1000;

TEST(ShadowHelperHang, TheStartEndsTheHelperAfterThirtyMinutesAndFails) {
    shadowtest::SetHelperFaults("hang-at-start");
    auto params = shadowtest::NewRecord({u"C:"});
    const ULONGLONG began = GetTickCount64();
    const unsigned helper = [&] {
        BackgroundStart start(params.get());
        const unsigned hanging = shadowtest::HangingHelperSoon();
        // A minute of real time is 10 hours of machine time.
        EXPECT_TRUE(start.ReturnsWithin(std::chrono::seconds(60))) << "the start waited on";
        EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, start.Result());
        return hanging;
    }();
    const ULONGLONG waited = GetTickCount64() - began;
    shadowtest::SetHelperFaults("");
    ASSERT_NE(0u, helper) << "the helper never hung";
    EXPECT_GE(waited, kAnswerLimitMs);
    EXPECT_EQ(ZQVSS_WAIT_PROCESS_TIMEOUT, +params->Status);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperEvent);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperProcess);
    EXPECT_EQ(ZQVSS_NO_HANDLE, +params->HelperThread);
    EXPECT_FALSE(std::filesystem::exists(shadowtest::ExchangeFile()));
    EXPECT_TRUE(shadowtest::ProcessEndsSoon(helper)) << "the helper still runs";
}

}  // namespace
