// The workers' pauses end at the thread's exit request and leave it set for
// the thread's own wait.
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

}  // namespace
}  // namespace kvws
