// One run of a worker thread, shared by the thread and the window: the stop
// request every wait of the thread ends on, whether the thread has ended,
// and the rows it read last, published for the window's handlers.
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kvagent {

// The state rows one reader filled, with the read's result.
struct WorkerRows {
    DWORD result = 0;
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
};

class WorkerRun {
public:
    explicit WorkerRun(int id);
    ~WorkerRun();
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    // Tells the events this run posts from those of earlier runs.
    int Id() const { return id_; }

    // Any thread; later calls change nothing.
    void RequestStop();
    bool StopRequested() const { return stopRequested_.load(); }
    // The thread's sleep: machine milliseconds, or less when a stop is
    // asked; true when a stop was asked.
    bool WaitForStop(std::uint32_t machineMs);

    // The thread's last statement.
    void MarkEnded();
    bool Ended() const { return ended_.load(); }
    // Waits up to realMs real milliseconds for the end; true when ended.
    bool WaitEnded(std::uint32_t realMs);

    // The rows the thread read last (a copy, under the run's lock).
    void PublishRows(const WorkerRows& rows);
    WorkerRows PublishedRows() const;
    // Clears the state row's unclean-shutdown flag in the published copy;
    // true when it was set (so only one caller sees it set).
    bool TakeUngracefulFlag();

private:
    const int id_;
    HANDLE stopEvent_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::condition_variable endedSignal_;
    WorkerRows rows_;
};

// Waits for the run's end while the calling (GUI) thread keeps handling its
// pending events with `dispatch`, at most `machineMs` of machine time; true
// when the run ended.
bool WaitRunEnded(WorkerRun& run, std::uint32_t machineMs, const std::function<void()>& dispatch);

}  // namespace kvagent
