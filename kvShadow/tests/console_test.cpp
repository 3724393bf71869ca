// Verbose console messages: only with Verbose set, formatted as the library's
// callers read them.
#include "console.h"
#include "handle_slot.h"

#include <gtest/gtest.h>

namespace {

// With Verbose 0, nothing reaches stdout.
TEST(ShadowConsole, SilentUnlessVerbose) {
    testing::internal::CaptureStdout();
    kvshadow::VerboseMessage(0, u"\nKVSHADOW_DLL: Calling VSS start...\n");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// %u takes numbers, %s takes a 16-bit text, and %p prints a handle as 16 uppercase hex digits. The
// empty slot becomes INVALID_HANDLE_VALUE and prints as all F's, while slot 8 prints as
// 0000000000000008.
TEST(ShadowConsole, FormatsNumbersTextsAndHandles) {
    testing::internal::CaptureStdout();
    kvshadow::VerboseMessage(1, u"\nKVSHADOW_DLL: failed to read data file - %u/%u!\n", 4096u,
                             133140u);
    kvshadow::VerboseMessage(1, u"\nKVSHADOW_DLL: message event %s creation failure\n",
                             u"Global\\QM_VSS_DLLEXE");
    kvshadow::VerboseMessage(1, u"%p|%p", kvshadow::HandleFromSlot(ZQVSS_NO_HANDLE),
                             kvshadow::HandleFromSlot(8));
    std::string expected =
        "\nKVSHADOW_DLL: failed to read data file - 4096/133140!\n"
        "\nKVSHADOW_DLL: message event Global\\QM_VSS_DLLEXE creation failure\n"
        "FFFFFFFFFFFFFFFF|0000000000000008";
    EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
}

// ZQVSS_NO_HANDLE and INVALID_HANDLE_VALUE map to each other. Any other slot number is taken as
// the handle value itself. Neither 0 nor ZQVSS_NO_HANDLE counts as holding a handle, while 4 does.
TEST(ShadowHandleSlots, EmptySlotIsInvalidHandleValue) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, kvshadow::HandleFromSlot(ZQVSS_NO_HANDLE));
    EXPECT_EQ(ZQVSS_NO_HANDLE, kvshadow::SlotFromHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(reinterpret_cast<HANDLE>(12), kvshadow::HandleFromSlot(12));
    EXPECT_FALSE(kvshadow::SlotHoldsHandle(0));
    EXPECT_FALSE(kvshadow::SlotHoldsHandle(ZQVSS_NO_HANDLE));
    EXPECT_TRUE(kvshadow::SlotHoldsHandle(4));
}

}  // namespace
