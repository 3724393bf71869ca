// The computer's processors over a run: the first line of /proc/stat (every
// processor's time, busy and idle, since boot) sampled every few milliseconds on
// a thread of its own, so that the processor time all processes spent between
// any two moments of the run can be read afterwards. A stream involves several
// processes (the service, the machine's host, plink, the testbed's sshd and
// server); what they spent together, against what their stages spend alone,
// says whether the computer's processors were what held the stream. The busy
// time of a few chosen cores (the testbed's, when it is held on cores of its
// own) is kept beside it: what the server's side spent on the same bytes.
#pragma once

#include "plink_stream.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::bench {

class ProcessorTimeline {
public:
    // `watchedCores`: cores whose busy time is kept apart as well.
    explicit ProcessorTimeline(std::vector<int> watchedCores = {});
    ~ProcessorTimeline();
    ProcessorTimeline(const ProcessorTimeline&) = delete;
    ProcessorTimeline& operator=(const ProcessorTimeline&) = delete;

    // Busy processor-seconds (every processor's time not idle and not waiting for
    // a disk) between two moments, read from the samples on either side of each;
    // negative when the moments are not both within the samples taken.
    double BusySeconds(BenchClock::time_point from, BenchClock::time_point to) const;
    // The same for the watched cores alone; negative when none are watched.
    double WatchedBusySeconds(BenchClock::time_point from, BenchClock::time_point to) const;

private:
    struct Sample {
        BenchClock::time_point at;
        double busySeconds = 0;
        double watchedBusySeconds = 0;
    };
    void Run();
    // The seconds of `field` at `at`, between the samples around it.
    bool BusyAt(BenchClock::time_point at, double Sample::*field, double& seconds) const;
    double Between(BenchClock::time_point from, BenchClock::time_point to,
                   double Sample::*field) const;

    const std::vector<int> watchedCores_;

    mutable std::mutex lock_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kv::bench
