// The service probe of the agent's start-up, in the test process on a test
// machine with a fast clock: the probes it makes, the one outcome it posts,
// and a stop that ends its wait at once and posts nothing.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_events.h"
#include "heartbeat_thread.h"
#include "window_link.h"

namespace {

using kvagent::HeartBeatThread;

// The window as the thread reaches it: the events posted to it, kept.
class PostedEvents : public wxEvtHandler {
public:
    void QueueEvent(wxEvent* event) override {
        std::lock_guard lock(mutex_);
        types_.push_back(event->GetEventType());
        delete event;
    }
    std::vector<wxEventType> Types() {
        std::lock_guard lock(mutex_);
        return types_;
    }

private:
    std::mutex mutex_;
    std::vector<wxEventType> types_;
};

// The service's answers: fails (events absent) until the answering probe.
struct FakeService {
    std::atomic<int> probes{0};
    int answerAt = 0;  // 0: never
    DWORD operator()() {
        const int probe = ++probes;
        return probe == answerAt ? 0 : ZQSDB_ERR_INVALID_HANDLE_REPLY;
    }
};

class AgentStateHeartBeat : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<kv::testing::TestMachine>(
            kv::testing::MachineOptions{.clockRate = ClockRate()});
        ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
        // The agent's log goes to the working folder.
        ASSERT_EQ(chdir(machine_->Root().c_str()), 0);
    }
    // A hundred machine seconds a wall second: 181 pauses take about 2 s.
    virtual double ClockRate() const { return 100; }
    void TearDown() override { EXPECT_EQ(chdir(previous_), 0); }

    static bool WaitEnded(const HeartBeatThread& thread) {
        for (int poll = 0; poll < 60000 && thread.Running(); ++poll) {
            usleep(5000);
        }
        return !thread.Running();
    }

    std::unique_ptr<kv::testing::TestMachine> machine_;
    char previous_[4096] = {};
    PostedEvents window_;
    kvagent::WindowLinkPtr link_ = std::make_shared<kvagent::WindowLink>(&window_);
};

TEST_F(AgentStateHeartBeat, AnswerPostsServiceReadyOnce) {
    auto service = std::make_shared<FakeService>();
    service->answerAt = 3;
    HeartBeatThread thread(link_, [service] { return (*service)(); });
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitEnded(thread));
    EXPECT_EQ(service->probes, 3);
    EXPECT_EQ(window_.Types(), std::vector<wxEventType>{kvagent::AgentEvtServiceReady});
}

TEST_F(AgentStateHeartBeat, SilentServiceGetsExactlyEveryProbeThenLost) {
    auto service = std::make_shared<FakeService>();
    HeartBeatThread thread(link_, [service] { return (*service)(); });
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitEnded(thread));
    EXPECT_EQ(service->probes, kvagent::kHeartBeatProbes);
    EXPECT_EQ(window_.Types(), std::vector<wxEventType>{kvagent::AgentEvtServiceLost});
}

// A clock so slow that a pause between probes lasts for ever.
class AgentStateHeartBeatSlowClock : public AgentStateHeartBeat {
protected:
    double ClockRate() const override { return 0.0001; }
};

// A stop during a pause ends the thread without waiting the pause out and
// without an outcome.
TEST_F(AgentStateHeartBeatSlowClock, StopEndsThePauseAndPostsNothing) {
    auto service = std::make_shared<FakeService>();
    HeartBeatThread thread(link_, [service] { return (*service)(); });
    ASSERT_TRUE(thread.Start());
    for (int poll = 0; poll < 60000 && service->probes == 0; ++poll) {
        usleep(5000);
    }
    ASSERT_EQ(service->probes, 1);
    thread.Stop();
    ASSERT_TRUE(WaitEnded(thread));
    EXPECT_EQ(service->probes, 1);
    EXPECT_TRUE(window_.Types().empty());
}

// The window gone before the outcome: the thread posts nothing to it.
TEST_F(AgentStateHeartBeat, ClearedLinkReceivesNothing) {
    auto service = std::make_shared<FakeService>();
    service->answerAt = 1;
    link_->Clear();
    HeartBeatThread thread(link_, [service] { return (*service)(); });
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitEnded(thread));
    EXPECT_EQ(service->probes, 1);
    EXPECT_TRUE(window_.Types().empty());
}

}  // namespace
