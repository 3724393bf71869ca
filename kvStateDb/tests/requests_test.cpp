// Requests between processes through the machine's named events.
#include <kvStateDb.h>

#include "child_process.h"
#include "request_machine.h"

#include <gtest/gtest.h>
#include <win32/windows.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace kv::statedb::testing {
namespace {

// The agent's side from an ordinary user account: it may set and wait on the
// request events, take its turn among the senders and get its answer, but not
// hold the events with full access. Exit code: the request's result less
// 30000, 99 when full access was granted.
KV_TEST_CHILD(send_as_user) {
    HANDLE full = OpenEventW(EVENT_ALL_ACCESS, FALSE, ZQSDB_EVENT_NAME_PING);
    if (full != nullptr || GetLastError() != static_cast<DWORD>(ERROR_ACCESS_DENIED)) {
        return 99;
    }
    const DWORD result = ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP);
    return result == 0 ? 0 : static_cast<int>(result - 30000);
}

using Clock = std::chrono::steady_clock;

class Requests : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()); }

    RequestMachine machine_;  // a machine of this test's own: named events are machine-wide
};

// The service side in this process: the seven events, taken and answered by hand.
class ServiceEvents {
public:
    ServiceEvents() { result_ = ZQSDB_CreateEvents(events_); }
    ~ServiceEvents() {
        for (HANDLE& event : events_) {
            ZQSDB_DestroyEvent(&event);
        }
    }
    DWORD result() const { return result_; }
    HANDLE operator[](DWORD code) const { return events_[code - ZQSDB_EVENT_PING]; }

    // Takes the next request, testing every 20 ms, for at most 10 s.
    DWORD TakeRequest() {
        for (int i = 0; i < 500; ++i) {
            DWORD request = 0;
            if (ZQSDB_GetRQ(&request) == ZQSDB_SUCCESS) {
                return request;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

private:
    HANDLE events_[ZQSDB_EVENT_COUNT];
    DWORD result_;
};

TEST_F(Requests, CreatingTheEventsTwiceOpensThemAndDestroyMarksHandlesUnset) {
    HANDLE first[ZQSDB_EVENT_COUNT];
    HANDLE second[ZQSDB_EVENT_COUNT];
    ASSERT_EQ(0u, ZQSDB_CreateEvents(first));
    ASSERT_EQ(0u, ZQSDB_CreateEvents(second));
    for (DWORD i = 0; i < ZQSDB_EVENT_COUNT; ++i) {
        EXPECT_NE(first[i], INVALID_HANDLE_VALUE);
        EXPECT_NE(second[i], INVALID_HANDLE_VALUE);
        ZQSDB_DestroyEvent(&first[i]);
        ZQSDB_DestroyEvent(&second[i]);
        EXPECT_EQ(first[i], INVALID_HANDLE_VALUE);
    }
    HANDLE unset = INVALID_HANDLE_VALUE;
    EXPECT_EQ(0u, ZQSDB_DestroyEvent(&unset));
    EXPECT_EQ(unset, INVALID_HANDLE_VALUE);
    HANDLE zero = nullptr;
    EXPECT_EQ(0u, ZQSDB_DestroyEvent(&zero));
    EXPECT_EQ(zero, INVALID_HANDLE_VALUE);
}

TEST_F(Requests, RequestsAreTakenOnePerCallInTheirOrder) {
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    ASSERT_TRUE(SetEvent(service[ZQSDB_EVENT_BSI_CANCEL]));
    ASSERT_TRUE(SetEvent(service[ZQSDB_EVENT_WAKEUP]));
    ASSERT_TRUE(SetEvent(service[ZQSDB_EVENT_WAKEUP]));  // set twice, taken once
    DWORD request = 99;
    EXPECT_EQ(0u, ZQSDB_GetRQ(&request));
    EXPECT_EQ(request, ZQSDB_EVENT_WAKEUP);
    EXPECT_EQ(0u, ZQSDB_GetRQ(&request));
    EXPECT_EQ(request, ZQSDB_EVENT_BSI_CANCEL);
    EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_NOEVENT);
    EXPECT_EQ(request, 0u);
}

TEST_F(Requests, ReceivingWithoutTheEventsReportsThem) {
    DWORD request = 99;
    EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_ERR_INVALID_HANDLE);
    EXPECT_EQ(request, 0u);
}

TEST_F(Requests, AnswerSetsPingWithoutWaiting) {
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    EXPECT_EQ(WaitForSingleObject(service[ZQSDB_EVENT_PING], 0), WAIT_OBJECT_0);
}

TEST_F(Requests, CodesOutsideTheRangeTouchNoEvent) {
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    EXPECT_EQ(ZQSDB_SendRQ(29999), ZQSDB_ERR_INVALID_RQ);
    EXPECT_EQ(ZQSDB_SendRQ(30007), ZQSDB_ERR_INVALID_RQ);
    DWORD request = 99;
    EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_NOEVENT);
    EXPECT_EQ(WaitForSingleObject(service[ZQSDB_EVENT_PING], 0), WAIT_TIMEOUT);
}

TEST_F(Requests, SendingWithoutAServiceFailsAtOnce) {
    EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP), ZQSDB_ERR_INVALID_HANDLE);
    EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_PING), ZQSDB_ERR_INVALID_HANDLE);
}

// An answer nobody took must not acknowledge the next request before the
// service has taken it.
TEST_F(Requests, StaleAnswerDoesNotAcknowledgeANewRequest) {
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    ASSERT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));  // left over
    std::atomic<bool> answered{false};
    std::atomic<bool> answeredBeforeReturn{false};
    DWORD result = 99;
    std::thread sender([&] {
        result = ZQSDB_SendRQ(ZQSDB_EVENT_BSI_STATIC);
        answeredBeforeReturn = answered.load();
    });
    EXPECT_EQ(service.TakeRequest(), ZQSDB_EVENT_BSI_STATIC);
    answered = true;
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    sender.join();
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(answeredBeforeReturn);
}

// Two senders take turns: the second request is set only after the first was
// answered, so each answer goes to the sender whose request was taken.
TEST_F(Requests, SendersTakeTurns) {
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    DWORD results[2] = {99, 99};
    std::thread first([&] { results[0] = ZQSDB_SendRQ(ZQSDB_EVENT_BSI_PROTECT); });
    std::thread second([&] { results[1] = ZQSDB_SendRQ(ZQSDB_EVENT_CIB_CANCEL); });
    const DWORD taken = service.TakeRequest();
    ASSERT_TRUE(taken == ZQSDB_EVENT_BSI_PROTECT || taken == ZQSDB_EVENT_CIB_CANCEL);
    for (int i = 0; i < 15; ++i) {  // the other sender waits for its turn meanwhile
        DWORD request = 0;
        EXPECT_EQ(ZQSDB_GetRQ(&request), ZQSDB_NOEVENT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    const DWORD next = service.TakeRequest();
    EXPECT_EQ(next,
              taken == ZQSDB_EVENT_BSI_PROTECT ? ZQSDB_EVENT_CIB_CANCEL : ZQSDB_EVENT_BSI_PROTECT);
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    first.join();
    second.join();
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0u);
}

TEST_F(Requests, TickingServiceInAnotherProcessAnswersWellWithinASecond) {
    ChildProcess service({KV_REQUEST_SERVICE});
    ASSERT_EQ(service.ReadLine(), "ready");
    const auto start = Clock::now();
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_BSI_PROTECT));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(service.ReadLine(), "30003");
    // One test right after the request, the next 500 ms later: about 600 ms
    // at most, with room for a loaded machine.
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST_F(Requests, ServiceThatWasKilledGetsNoRequest) {
    ChildProcess service({KV_REQUEST_SERVICE});
    ASSERT_EQ(service.ReadLine(), "ready");
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP));
    service.Kill();
    const auto start = Clock::now();
    EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP), ZQSDB_ERR_INVALID_HANDLE);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

// A sender that waits for an answer until it is killed.
KV_TEST_CHILD(send_and_wait) {
    return static_cast<int>(ZQSDB_SendRQ(ZQSDB_EVENT_BSI_STATIC) % 256);
}

TEST_F(Requests, SenderThatDiedWaitingDoesNotBlockTheNext) {
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    const pid_t dying = kv::testing::SpawnChild("send_and_wait");
    ASSERT_GT(dying, 0);
    EXPECT_EQ(service.TakeRequest(), ZQSDB_EVENT_BSI_STATIC);  // it holds its turn now
    kill(dying, SIGKILL);
    kv::testing::WaitChild(dying);
    DWORD result = 99;
    std::thread next([&] { result = ZQSDB_SendRQ(ZQSDB_EVENT_BSI_PROTECT); });
    EXPECT_EQ(service.TakeRequest(), ZQSDB_EVENT_BSI_PROTECT);
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    next.join();
    EXPECT_EQ(result, 0u);
}

// The user's sender creates the senders' mutex; the service's own "-s" sender
// (an administrator) must still be able to open it and wait for its turn.
TEST_F(Requests, UserAccountSendsButHoldsNoFullAccess) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no test user account";
    }
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    const pid_t agent = machine_.SpawnAs("User", kv::testing::ChildArgv("send_as_user"));
    ASSERT_GT(agent, 0);
    EXPECT_EQ(service.TakeRequest(), ZQSDB_EVENT_WAKEUP);
    DWORD administratorResult = 99;
    std::thread administrator([&] { administratorResult = ZQSDB_SendRQ(ZQSDB_EVENT_BSI_STATIC); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    EXPECT_EQ(kv::testing::WaitChild(agent), 0);
    EXPECT_EQ(service.TakeRequest(), ZQSDB_EVENT_BSI_STATIC);
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    administrator.join();
    EXPECT_EQ(administratorResult, 0u);
}

// A sender that gets no answer, or no turn, gives up after 60 s of machine
// time; one that cannot open PING gives up at once. What it set stays set for
// the service's next tick; a request that never had its turn was never set.
// The machine runs ten times as fast: the minute passes in 6 s, and the time
// the sender spends between its tests adds little to its minute.
class RequestTimeouts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.HostRunning()); }

    kv::testing::TestMachine machine_{kv::testing::MachineOptions{.clockRate = 10}};
};

// Holds the senders' turn from a thread of its own (a mutex taken twice by one
// thread would be granted again) until it is destroyed.
class TurnHolder {
public:
    TurnHolder() {
        thread_ = std::thread([this] {
            HANDLE mutex = CreateMutexW(nullptr, TRUE, ZQSDB_SENDER_MUTEX_NAME);
            held_.set_value(mutex != nullptr);
            release_.get_future().wait();
            if (mutex != nullptr) {
                ReleaseMutex(mutex);
                CloseHandle(mutex);
            }
        });
    }
    ~TurnHolder() {
        release_.set_value();
        thread_.join();
    }
    TurnHolder(const TurnHolder&) = delete;
    TurnHolder& operator=(const TurnHolder&) = delete;
    bool Held() { return held_.get_future().get(); }

private:
    std::promise<bool> held_;
    std::promise<void> release_;
    std::thread thread_;
};

TEST_F(RequestTimeouts, SenderGivesUpAfterAMinuteOrWithoutPingAndLeavesWhatItSet) {
    enum class Setup { kAllEventsNoAnswer, kTurnHeldElsewhere, kNoPingEvent };
    struct Case {
        const char* name;
        Setup setup;
        DWORD result;
        bool requestLeftSet;
        ULONGLONG leastMachineMs;  // the sender waits at least this long
    };
    const Case cases[] = {
        {"no answer", Setup::kAllEventsNoAnswer, ZQSDB_ERR_TIMEOUT, true, 60000},
        {"turn held", Setup::kTurnHeldElsewhere, ZQSDB_ERR_TIMEOUT, false, 60000},
        {"no PING", Setup::kNoPingEvent, ZQSDB_ERR_INVALID_HANDLE_REPLY, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ServiceEvents> service;
        HANDLE lone = nullptr;
        HANDLE request = nullptr;
        if (c.setup == Setup::kNoPingEvent) {
            lone = CreateEventW(nullptr, FALSE, FALSE, ZQSDB_EVENT_NAME_BSI_STATIC);
            ASSERT_NE(lone, nullptr);
            request = lone;
        } else {
            service.emplace();
            ASSERT_EQ(0u, service->result());
            request = (*service)[ZQSDB_EVENT_BSI_STATIC];
        }
        std::optional<TurnHolder> turn;
        if (c.setup == Setup::kTurnHeldElsewhere) {
            turn.emplace();
            ASSERT_TRUE(turn->Held());
        }
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_BSI_STATIC), c.result);
        EXPECT_GE(GetTickCount64() - start, c.leastMachineMs);
        EXPECT_EQ(WaitForSingleObject(request, 0) == WAIT_OBJECT_0, c.requestLeftSet);
        turn.reset();
        if (lone != nullptr) {
            CloseHandle(lone);
        }
    }
    // The turn was given back each time: a sender that is answered succeeds.
    ServiceEvents service;
    ASSERT_EQ(0u, service.result());
    DWORD result = 99;
    std::thread sender([&] { result = ZQSDB_SendRQ(ZQSDB_EVENT_CIB_CANCEL); });
    EXPECT_EQ(service.TakeRequest(), ZQSDB_EVENT_CIB_CANCEL);
    EXPECT_EQ(0u, ZQSDB_SendRQ(ZQSDB_EVENT_PING));
    sender.join();
    EXPECT_EQ(result, 0u);
}

TEST_F(Requests, SingleEventIsCreatedOrOpened) {
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(0u, ZQSDB_CreateEventLow(u"Global\\QM_GUI_NO_REENTRY", &first));
    ASSERT_EQ(0u, ZQSDB_CreateEventLow(u"Global\\QM_GUI_NO_REENTRY", &second));
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // auto-reset
    ZQSDB_DestroyEvent(&first);
    ZQSDB_DestroyEvent(&second);
}

}  // namespace
}  // namespace kv::statedb::testing
