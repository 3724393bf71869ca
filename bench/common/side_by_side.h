// Timing several variants of one job side by side in one run. The machines the
// benchmarks run on are noisy, so the variants are run in interleaved rounds
// (each round in a rotated or reversed order) and compared by their medians: a ratio of two
// variants measured this way means much more than either time alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::bench {

struct Variant {
    std::string name;
    std::function<void()> run;  // one whole run of the job
    uint64_t bytes = 0;         // bytes the job handles, for a rate (0: none)
};

struct Timing {
    std::string name;
    double medianSeconds = 0;
    double minSeconds = 0;
    uint64_t bytes = 0;
    double MiBPerSecond() const;
};

// Runs every variant once unmeasured (warming caches), then `rounds` measured
// rounds; returns the timings in the order of `variants`.
std::vector<Timing> RunSideBySide(const std::vector<Variant>& variants, int rounds);

// Prints one line per timing: name, median and best seconds, MiB/s.
void PrintTimings(const std::string& title, const std::vector<Timing>& timings);
// Prints "ratio  <what>: <value>", the line scripts/bench collects.
void PrintRatio(const std::string& what, double value);
// Prints "rate  <what>: <MiB/s>", the line scripts/bench keeps for its plots.
void PrintRate(const std::string& what, double mibPerSecond);

// The number of measured rounds: KV_BENCH_ROUNDS from the environment, else `fallback`.
int RoundsFromEnvironment(int fallback);
// A size in MiB from the environment variable `name`, else `fallback`.
uint64_t MiBFromEnvironment(const char* name, uint64_t fallback);

}  // namespace kv::bench
