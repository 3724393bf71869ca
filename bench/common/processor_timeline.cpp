#include "processor_timeline.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kv::bench {

namespace {

constexpr auto kSampleEvery = std::chrono::milliseconds(5);

// Busy processor-seconds since boot from /proc/stat's first line ("cpu  user
// nice system idle iowait irq softirq steal ..."); false when it cannot be read.
bool ReadBusySeconds(double& seconds) {
    FILE* stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr) {
        return false;
    }
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
                                 &system, &idle, &iowait, &irq, &softirq, &steal);
    std::fclose(stat);
    if (read != 8) {
        return false;
    }
    static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    seconds = static_cast<double>(user + nice + system + irq + softirq + steal) / ticksPerSecond;
    return true;
}

}  // namespace

ProcessorTimeline::ProcessorTimeline() : thread_([this] { Run(); }) {}

ProcessorTimeline::~ProcessorTimeline() {
    stop_ = true;
    thread_.join();
}

void ProcessorTimeline::Run() {
    while (!stop_) {
        Sample sample;
        sample.at = BenchClock::now();
        if (ReadBusySeconds(sample.busySeconds)) {
            std::lock_guard<std::mutex> hold(lock_);
            samples_.push_back(sample);
        }
        std::this_thread::sleep_for(kSampleEvery);
    }
}

bool ProcessorTimeline::BusyAt(BenchClock::time_point at, double& busySeconds) const {
    const auto after = std::lower_bound(
        samples_.begin(), samples_.end(), at,
        [](const Sample& sample, BenchClock::time_point moment) { return sample.at < moment; });
    if (after == samples_.end() || after == samples_.begin()) {
        return false;
    }
    const Sample& before = *(after - 1);
    const double span = SecondsBetween(before.at, after->at);
    const double part = span > 0 ? SecondsBetween(before.at, at) / span : 0;
    busySeconds = before.busySeconds + (after->busySeconds - before.busySeconds) * part;
    return true;
}

double ProcessorTimeline::BusySeconds(BenchClock::time_point from,
                                      BenchClock::time_point to) const {
    // A moment just past is read once the next sample is in.
    for (int wait = 0; wait < 100; ++wait) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!samples_.empty() && samples_.back().at > to) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> hold(lock_);
    double start = 0;
    double end = 0;
    if (!BusyAt(from, start) || !BusyAt(to, end)) {
        return -1;
    }
    return end - start;
}

}  // namespace kv::bench
