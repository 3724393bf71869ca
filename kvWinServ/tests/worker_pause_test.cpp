// The workers' pauses end at the thread's exit request (and the reconnect's
// pause at a cancel too) and leave it set for the thread's own wait.
#include "worker_calls.h"

#include <gtest/gtest.h>
#include <win32/windows.h>

namespace kvws {
namespace {

TEST(WorkerPause, EndsAtTheExitRequestAndLeavesItSet) {
    HANDLE exitEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(exitEvent, nullptr);
    // A pause of the network retries (30 s) returns at once.
    EXPECT_TRUE(PauseUnlessExit(exitEvent, 30000));
    EXPECT_EQ(WaitForSingleObject(exitEvent, 0), WAIT_OBJECT_0);
    // Without a request the pause runs its time.
    EXPECT_FALSE(PauseUnlessExit(exitEvent, 1));
    CloseHandle(exitEvent);
}

// The pause before a stream is opened again ends at the exit request or at a
// cancel, whichever came (the exit request when both did), and leaves it set.
TEST(WorkerPause, ReconnectPauseEndsAtAnExitRequestOrACancelAndLeavesItSet) {
    HANDLE exitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE cancelEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(exitEvent, nullptr);
    ASSERT_NE(cancelEvent, nullptr);
    EXPECT_EQ(PauseUnlessExitOrCancel(exitEvent, cancelEvent, 1), PauseEnd::kTimeUp);

    SetEvent(cancelEvent);
    EXPECT_EQ(PauseUnlessExitOrCancel(exitEvent, cancelEvent, 30000), PauseEnd::kCancel);
    EXPECT_EQ(WaitForSingleObject(cancelEvent, 0), WAIT_OBJECT_0);

    SetEvent(exitEvent);
    SetEvent(cancelEvent);
    EXPECT_EQ(PauseUnlessExitOrCancel(exitEvent, cancelEvent, 30000), PauseEnd::kExit);
    EXPECT_EQ(WaitForSingleObject(exitEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(cancelEvent, 0), WAIT_OBJECT_0);
    CloseHandle(exitEvent);
    CloseHandle(cancelEvent);
}

}  // namespace
}  // namespace kvws
