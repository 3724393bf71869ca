// The request thread holds the request events open between takes: what a
// stale or lingering handle could break.
#include <kvStateDb.h>

#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <vector>

namespace kv::statedb::testing {
namespace {

const WCHAR* const kRequestNames[] = {
    ZQSDB_EVENT_NAME_PING,        ZQSDB_EVENT_NAME_WAKEUP,     ZQSDB_EVENT_NAME_BSI_STATIC,
    ZQSDB_EVENT_NAME_BSI_PROTECT, ZQSDB_EVENT_NAME_BSI_CANCEL, ZQSDB_EVENT_NAME_CIB_CANCEL,
    ZQSDB_EVENT_NAME_USR,
};

// The seven events made with the platform's own calls, as any creator would;
// the handles are in code order.
std::vector<HANDLE> CreateNamedEvents() {
    std::vector<HANDLE> events;
    for (const WCHAR* name : kRequestNames) {
        events.push_back(CreateEventW(nullptr, FALSE, FALSE, name));
    }
    return events;
}

class HeldRequestEvents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.HostRunning()); }

    kv::testing::TestMachine machine_;  // named events are machine-wide
};

TEST_F(HeldRequestEvents, EventsCreatedAfterAFailedTakeAreTaken) {
    DWORD request = 99;
    EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_ERR_INVALID_HANDLE);
    HANDLE events[ZQSDB_EVENT_COUNT];
    ASSERT_EQ(0u, ZQSDB_CreateEvents(events));
    ASSERT_TRUE(SetEvent(events[ZQSDB_EVENT_BSI_STATIC - ZQSDB_EVENT_PING]));
    EXPECT_EQ(0u, ZQSDB_GetRQ(&request));
    EXPECT_EQ(request, ZQSDB_EVENT_BSI_STATIC);
    for (HANDLE& event : events) {
        ZQSDB_DestroyEvent(&event);
    }
}

// A stopped service leaves no event behind (a sender then fails at once), and
// the next start's events are the ones heard.
TEST_F(HeldRequestEvents, StoppedServiceLeavesNoEventAndItsNextStartIsHeard) {
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        HANDLE events[ZQSDB_EVENT_COUNT];
        ASSERT_EQ(0u, ZQSDB_CreateEvents(events));
        ASSERT_TRUE(SetEvent(events[ZQSDB_EVENT_USR - ZQSDB_EVENT_PING]));
        DWORD request = 0;
        EXPECT_EQ(0u, ZQSDB_GetRQ(&request));
        EXPECT_EQ(request, ZQSDB_EVENT_USR);
        EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_NOEVENT);
        for (HANDLE& event : events) {
            ZQSDB_DestroyEvent(&event);
        }
        for (const WCHAR* name : kRequestNames) {
            HANDLE left = OpenEventW(SYNCHRONIZE, FALSE, name);
            EXPECT_EQ(left, nullptr);
            if (left != nullptr) {
                CloseHandle(left);
            }
        }
        EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP), ZQSDB_ERR_INVALID_HANDLE);
    }
}

// The machine's host restarts under a running request thread (its handles now
// name nothing): the events made on the new host are opened and heard.
TEST_F(HeldRequestEvents, HandlesFromBeforeAHostRestartAreOpenedAgain) {
    std::vector<HANDLE> before = CreateNamedEvents();
    DWORD request = 99;
    ASSERT_EQ(ZQSDB_GetRQ(&request), ZQSDB_NOEVENT);
    machine_.KillHost();
    ASSERT_TRUE(machine_.StartHost());
    std::vector<HANDLE> after = CreateNamedEvents();
    for (HANDLE event : after) {
        ASSERT_NE(event, nullptr);
    }
    ASSERT_TRUE(SetEvent(after[ZQSDB_EVENT_CIB_CANCEL - ZQSDB_EVENT_PING]));
    EXPECT_EQ(0u, ZQSDB_GetRQ(&request));
    EXPECT_EQ(request, ZQSDB_EVENT_CIB_CANCEL);
    EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_NOEVENT) << request;
    for (HANDLE event : after) {
        CloseHandle(event);
    }
    for (HANDLE event : before) {
        CloseHandle(event);
    }
}

}  // namespace
}  // namespace kv::statedb::testing
