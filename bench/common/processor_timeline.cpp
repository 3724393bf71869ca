/*
 * Samples /proc/stat every 5 ms on its own thread: busy seconds since boot for the whole computer
 * and summed over the watched cores. The samples go into a time-ordered list kept under a lock.
 * BusySeconds and WatchedBusySeconds turn two moments into a difference of busy seconds. Each
 * moment's value is interpolated between the samples on either side of it, and a moment that no
 * sample has passed yet is waited for briefly.
 */
#include "processor_timeline.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kv::bench {

namespace {

constexpr auto kSampleEvery = std::chrono::milliseconds(5);

// Busy seconds of one "cpu" or "cpuN" line of /proc/stat ("user nice system
// idle iowait irq softirq steal ..." after the name).
double BusyOfLine(const char* fields) {
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    if (std::sscanf(fields, "%llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                    &iowait, &irq, &softirq, &steal) != 8) {
        return -1;
    }
    static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Idle and iowait are left out. The summed ticks become seconds through the kernel's tick
    // rate, which is read once.
    return static_cast<double>(user + nice + system + irq + softirq + steal) / ticksPerSecond;
}

// Busy processor-seconds since boot of every processor and of the `watched`
// cores; false when /proc/stat cannot be read.
bool ReadBusySeconds(const std::vector<int>& watched, double& all, double& ofWatched) {
    FILE* stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr) {
        return false;
    }
    all = -1;
    ofWatched = 0;
    char line[512];
    // Reading stops at the first line that does not begin with "cpu", so only the total line and
    // the per-processor lines are looked at.
    while (std::fgets(line, sizeof line, stat) != nullptr && std::strncmp(line, "cpu", 3) == 0) {
        // "cpu " is the total over every processor; a "cpuN" line gives core N, and its fields
        // start where strtol stopped.
        if (line[3] == ' ') {
            all = BusyOfLine(line + 4);
            continue;
        }
        char* end = nullptr;
        const long core = std::strtol(line + 3, &end, 10);
        if (std::find(watched.begin(), watched.end(), core) != watched.end()) {
            // A core line that fails to parse adds nothing, rather than adding -1.
            ofWatched += std::max(0.0, BusyOfLine(end));
        }
    }
    std::fclose(stat);
    return all >= 0;
}

}  // namespace

ProcessorTimeline::ProcessorTimeline(std::vector<int> watchedCores)
    : watchedCores_(std::move(watchedCores)), thread_([this] { Run(); }) {}

ProcessorTimeline::~ProcessorTimeline() {
    stop_ = true;
    thread_.join();
}

void ProcessorTimeline::Run() {
    while (!stop_) {
        Sample sample;
        sample.at = BenchClock::now();
        if (ReadBusySeconds(watchedCores_, sample.busySeconds, sample.watchedBusySeconds)) {
            std::lock_guard<std::mutex> hold(lock_);
            samples_.push_back(sample);
        }
        std::this_thread::sleep_for(kSampleEvery);
    }
}

bool ProcessorTimeline::BusyAt(BenchClock::time_point at, double Sample::*field,
                               double& seconds) const {
    // after is the first sample at or past `at`. Example: samples at 0 ms with 10.00 s and at 5 ms
    // with 10.02 s, and `at` at 2 ms, give part 0.4 and seconds 10.008.
    const auto after = std::lower_bound(
        samples_.begin(), samples_.end(), at,
        [](const Sample& sample, BenchClock::time_point moment) { return sample.at < moment; });
    if (after == samples_.end() || after == samples_.begin()) {
        return false;
    }
    const Sample& before = *(after - 1);
    const double span = SecondsBetween(before.at, after->at);
    const double part = span > 0 ? SecondsBetween(before.at, at) / span : 0;
    seconds = before.*field + ((*after).*field - before.*field) * part;
    return true;
}

double ProcessorTimeline::BusySeconds(BenchClock::time_point from,
                                      BenchClock::time_point to) const {
    return Between(from, to, &Sample::busySeconds);
}

double ProcessorTimeline::WatchedBusySeconds(BenchClock::time_point from,
                                             BenchClock::time_point to) const {
    return watchedCores_.empty() ? -1 : Between(from, to, &Sample::watchedBusySeconds);
}

double ProcessorTimeline::Between(BenchClock::time_point from, BenchClock::time_point to,
                                  double Sample::*field) const {
    // A moment just past is read once the next sample is in.
    for (int wait = 0; wait < 100; ++wait) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!samples_.empty() && samples_.back().at > to) {
                break;
            }
        }
        // At most 100 pauses of 1 ms, about 100 ms in all; after that the read goes ahead and may
        // return -1.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The lock stays held through both BusyAt calls, because they read samples_ directly.
    std::lock_guard<std::mutex> hold(lock_);
    double start = 0;
    double end = 0;
    if (!BusyAt(from, field, start) || !BusyAt(to, field, end)) {
        return -1;
    }
    return end - start;
}

}  // namespace kv::bench
