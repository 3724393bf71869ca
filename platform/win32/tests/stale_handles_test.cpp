// Named-object handles of a connection to a host that has since restarted.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

using kv::testing::TestMachine;

namespace {

// The new connection numbers its handles as the old one did, so each handle
// made before the restart has a twin of the same host number after it: the
// old handle must fail rather than reach the twin, and closing it must leave
// the twin alone.
TEST(NamedObjects, HandlesFromBeforeAHostRestartNameNothing) {
    TestMachine machine;
    HANDLE oldEvent = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KvTestStaleEvent");
    HANDLE oldMutex = CreateMutexW(nullptr, FALSE, u"Global\\KvTestStaleMutex");
    ASSERT_NE(oldEvent, nullptr);
    ASSERT_NE(oldMutex, nullptr);
    machine.KillHost();
    ASSERT_TRUE(machine.StartHost());
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"Global\\KvTestStaleEvent");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\KvTestStaleMutex");
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);

    EXPECT_FALSE(ResetEvent(oldEvent));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(oldMutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE old : {oldEvent, oldMutex}) {
        EXPECT_EQ(WaitForSingleObject(old, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_TRUE(CloseHandle(old));
    }

    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // still set, still there
    EXPECT_TRUE(ReleaseMutex(mutex));                         // still held by this thread
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\KvTestStaleEvent");
    EXPECT_NE(opened, nullptr);
    CloseHandle(opened);
    CloseHandle(mutex);
    CloseHandle(event);
}

}  // namespace
