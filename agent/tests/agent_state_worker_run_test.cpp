// A worker thread's run: its sleeps end on the stop request, the window's
// wait for its end keeps handling the GUI thread's work and is bounded, and
// the published unclean-shutdown flag is taken once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "worker_run.h"

namespace kvagent {
namespace {

// A bound for a fault (a wait that never ends), never a measure.
constexpr auto kFaultBound = std::chrono::seconds(120);

TEST(AgentStateWorkerRun, SleepEndsOnTheStopRequest) {
    WorkerRun run(7);
    EXPECT_EQ(run.Id(), 7);
    std::promise<bool> stopped;
    std::future<bool> result = stopped.get_future();
    std::thread sleeper([&] {
        // Ten minutes of machine time, unless stopped.
        stopped.set_value(run.WaitForStop(600000));
        run.MarkEnded();
    });
    run.RequestStop();
    run.RequestStop();  // a second request changes nothing
    ASSERT_EQ(result.wait_for(kFaultBound), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(run.WaitEnded(120000));
    sleeper.join();
    EXPECT_TRUE(run.StopRequested());
    // Once stopped, a sleep returns at once.
    EXPECT_TRUE(run.WaitForStop(600000));
}

TEST(AgentStateWorkerRun, SleepWithoutStopRunsItsLength) {
    WorkerRun run(1);
    EXPECT_FALSE(run.WaitForStop(20));
    EXPECT_FALSE(run.StopRequested());
    EXPECT_FALSE(run.Ended());
}

// The thread needs the waiting (GUI) thread to do something before it can
// end, as a thread drawing on the window does: the wait hands it over.
TEST(AgentStateWorkerRun, WaitForTheEndHandlesTheWaitersWork) {
    WorkerRun run(2);
    std::atomic<bool> asked{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        asked = true;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.MarkEnded();
    });
    int dispatched = 0;
    EXPECT_TRUE(WaitRunEnded(run, 600000, [&] {
        ++dispatched;
        if (asked) {
            done = true;
        }
    }));
    EXPECT_GE(dispatched, 1);
    worker.join();
}

TEST(AgentStateWorkerRun, WaitForTheEndIsBounded) {
    WorkerRun run(3);
    int dispatched = 0;
    EXPECT_FALSE(WaitRunEnded(run, 50, [&] { ++dispatched; }));
    EXPECT_GE(dispatched, 1);
    // A run that ended: no wait, no work handed over.
    run.MarkEnded();
    dispatched = 0;
    EXPECT_TRUE(WaitRunEnded(run, 50, [&] { ++dispatched; }));
    EXPECT_EQ(dispatched, 0);
}

TEST(AgentStateWorkerRun, UngracefulFlagTakenOnce) {
    WorkerRun run(4);
    EXPECT_FALSE(run.TakeUngracefulFlag());
    WorkerRows rows;
    rows.state.ungrace = 1;
    rows.state.readerr = 1;
    rows.cib.state = 1;
    run.PublishRows(rows);
    EXPECT_TRUE(run.TakeUngracefulFlag());
    EXPECT_FALSE(run.TakeUngracefulFlag());
    WorkerRows seen = run.PublishedRows();
    EXPECT_EQ(seen.state.ungrace, 0u);
    EXPECT_EQ(seen.state.readerr, 1u);
    EXPECT_EQ(seen.cib.state, 1u);
}

}  // namespace
}  // namespace kvagent
